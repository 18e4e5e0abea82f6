#include "win7-client/text.hpp"
