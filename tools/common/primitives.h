#pragma once
// Built-in shapes, centred on the origin, for distractors, occluders and tests.

#include <string>

#include "common/mesh.h"

// An axis-aligned box with the given edge lengths: 8 vertices, 12 triangles.
Mesh makeBox(double sx, double sy, double sz);
// A closed cylinder of radius r and height h along z.
Mesh makeCylinder(double r, double h, int segments = 48);
// A UV sphere of radius r.
Mesh makeSphere(double r, int segments = 48);
// A torus around z: ring radius big_r, tube radius small_r.
Mesh makeTorus(double big_r, double small_r, int segments = 48);

// Builds a shape from "box:SX,SY,SZ", "cylinder:R,H", "sphere:R" or "torus:R,r".
bool makePrimitive(const std::string& shape, Mesh& mesh, std::string* why);
