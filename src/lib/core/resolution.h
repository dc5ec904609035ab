#pragma once

#include <viewmatch/stages.h>

using viewmatch::computeCloudResolution;
