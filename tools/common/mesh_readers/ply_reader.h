#pragma once
// Our own PLY reader: VTK's trusts the header (a vertex element without z, or
// counts larger than the file, make it read out of bounds).

#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/mesh.h"

// Reads the vertices (x, y, z of the element "vertex") and the faces (the list
// "vertex_indices" or "vertex_index" of the element "face", fanned into
// triangles) of an ASCII or binary PLY file given as its whole `content`.
// Every element of the file is read by its declared properties, and every
// count is checked against what the file holds before anything is allocated.
// False, with the reason in `why` (one sentence without the file's name), for
// anything else. With `normals`, a vertex's nx, ny and nz go there, one per
// vertex, when the vertices have all three (otherwise it is left empty).
bool readPly(const std::string& content, Mesh& mesh, std::string* why,
             std::vector<Eigen::Vector3f>* normals = nullptr);
