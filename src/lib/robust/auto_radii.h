#pragma once
#include <viewmatch/auto_radii.h>
