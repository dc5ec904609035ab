#pragma once
// Our own STL reader: VTK's guesses binary or ASCII from the first bytes and
// then trusts a binary file's triangle count.

#include <string>

#include "common/mesh.h"

// Reads the triangles of a binary or ASCII STL file given as its whole
// `content`. Binary when the file is exactly as long as its triangle count
// says, ASCII when it starts with "solid", binary again when it is at least as
// long; a file cut short is refused (an ASCII one without its closing
// "endsolid"). Facets with more than three vertices are fanned into triangles.
// False, with the reason in `why` (one sentence without the file's name).
bool readStl(const std::string& content, Mesh& mesh, std::string* why);
