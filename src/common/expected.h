// Expected lives in base; units not yet moved to that include path reach it here.
#pragma once

#include "base/expected.h"
