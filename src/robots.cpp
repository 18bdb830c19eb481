// SPDX-License-Identifier: MIT
#include "robots.h"

Robots robots;
