#include "security/core/record.hpp"
