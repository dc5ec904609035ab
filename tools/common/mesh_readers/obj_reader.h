#pragma once
// Our own OBJ reader: VTK's dereferences missing data on malformed lines.

#include <string>

#include "common/mesh.h"

// Reads the vertices ("v x y z") and faces ("f" with one, possibly negative,
// vertex reference per corner, optionally followed by /texture/normal) of an
// OBJ file given as its whole `content`; faces are fanned into triangles and
// every other line is ignored. False, with the reason in `why` (one sentence
// without the file's name), for a malformed v or f line.
bool readObj(const std::string& content, Mesh& mesh, std::string* why);
