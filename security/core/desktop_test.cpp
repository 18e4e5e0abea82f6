#include "security/core/desktop.hpp"
