#pragma once
// Our own OFF reader (Object File Format, as Geomview writes it and CGAL's
// sample meshes use it).

#include <string>

#include "common/mesh.h"

// Reads the vertices and polygons of an ASCII OFF file given as its whole
// `content`. The header keyword is OFF, COFF, NOFF or CNOFF (per-vertex colours
// and normals, which are skipped); the counts of vertices, faces and edges
// follow, on the keyword's line or the next; '#' starts a comment. Each vertex
// and each face is one line; a face is its corner count, the corners (vertex
// indices counted from 0) and optionally a colour, and is fanned into
// triangles. Every count is checked against the lines the file holds before
// anything is allocated. False, with the reason in `why` (one sentence without
// the file's name), for anything else, binary OFF among it.
bool readOff(const std::string& content, Mesh& mesh, std::string* why);
