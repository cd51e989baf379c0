// Padding by code points lives in base; units not yet moved to that include path reach it here.
#pragma once

#include "base/utf8.h"
