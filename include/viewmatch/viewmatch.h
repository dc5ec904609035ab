#pragma once
// viewmatch: finds instances of known objects in a 3D scene.
//
// An object is known by partial model views: point clouds of it, each seen from
// one viewpoint. The recommended way to look for objects is viewmatch::Recognizer
// (<viewmatch/robust/recognizer.h>); the original recognition, one model view at
// a time, is recognizeView() (<viewmatch/classic/recognize.h>) with the stages it
// runs (<viewmatch/classic/stages.h>). This header includes all of them.
//
// The headers mirror the library's layers: types.h holds the types every layer
// speaks, io/ reads PCD files, classic/ is the original recognition, robust/ the
// recommended mode.

#include <viewmatch/types.h>

#include <viewmatch/io/depth_image.h>
#include <viewmatch/io/model_io.h>

#include <viewmatch/classic/poses.h>
#include <viewmatch/classic/recognize.h>
#include <viewmatch/classic/stages.h>

#include <viewmatch/robust/auto_radii.h>
#include <viewmatch/robust/recognizer.h>
