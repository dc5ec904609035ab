#pragma once

#include <viewmatch/classic/stages.h>

using viewmatch::computeCloudResolution;
