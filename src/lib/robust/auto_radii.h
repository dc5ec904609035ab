#pragma once
#include <viewmatch/robust/auto_radii.h>
