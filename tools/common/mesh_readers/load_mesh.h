#pragma once
// Reading a mesh file with the reader its extension names.

#include <string>

#include "common/mesh.h"

// Reads a PLY, OBJ, STL or OFF file (chosen by extension, any letter case; read by
// our own readers, which check every count against the file), or builds a
// built-in shape for a name of the form "@shape:params" (see primitives.h).
// Polygons with more than three corners are split into triangles; vertices no
// triangle uses are kept. On failure returns false and says why in `why` (one
// sentence without the file name).
bool loadMesh(const std::string& path, Mesh& mesh, std::string* why);
