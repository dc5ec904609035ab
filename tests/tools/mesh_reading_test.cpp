// The companion tools' own PLY, OBJ, STL and OFF readers: the formats' variants they
// read, and files they refuse in one sentence before trusting a count.
#include <dirent.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "common/mesh.h"
#include "common/mesh_readers/load_mesh.h"
#include "testkit/tool_runner.h"

namespace {

// Raw bytes of the values in the host's order, or with each value reversed for big_endian. On a
// little-endian host the int32 4 gives 04 00 00 00, and reversed 00 00 00 04.
template <typename T>
std::string bytesOf(std::initializer_list<T> values, bool big_endian = false) {
  std::string out;
  for (const T v : values) {
    std::string b(reinterpret_cast<const char*>(&v), sizeof v);
    if (big_endian) b = std::string(b.rbegin(), b.rend());
    out += b;
  }
  return out;
}

// Header after the format line, shared by both byte orders: four float vertices and one face whose
// corner count is a single byte.
const std::string kPlyHeader =
    "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 1\nproperty list uchar int vertex_indices\nend_header\n";

// The unit square as one quad: 48 bytes of coordinates, the corner count 4, which has no byte
// order, and 16 bytes of indices. The indices must stay last, because the cut and bad-index cases
// below edit the end of the string.
std::string binaryPly(bool big_endian) {
  return std::string("ply\nformat ") + (big_endian ? "binary_big_endian" : "binary_little_endian") + " 1.0\n" +
         kPlyHeader + bytesOf<float>({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, big_endian) + std::string(1, '\4') +
         bytesOf<std::int32_t>({0, 1, 2, 3}, big_endian);
}

// The same square as two triangles, since STL stores nothing larger and repeats shared corners.
const std::string kSquareStlAscii =
    "solid t\n"
    " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 1 1 0\n  endloop\n endfacet\n"
    " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 1 0\n   vertex 0 1 0\n  endloop\n endfacet\n"
    "endsolid t\n";

// Binary form of that square. header80 may hold at most 80 characters and is padded with spaces to
// exactly that; with the 4-byte count and two records of 50 bytes the file is 184 bytes long.
std::string squareStlBinary(const std::string& header80) {
  std::string out = header80 + std::string(80 - header80.size(), ' ') + bytesOf<std::uint32_t>({2});
  // Each record is a normal and three corners, twelve floats, followed by two attribute bytes.
  for (const auto& t : {std::initializer_list<float>{0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0},
                        std::initializer_list<float>{0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0}})
    out += bytesOf<float>(t) + std::string(2, '\0');
  return out;
}

struct MeshFile {
  const char* name;   // with the extension that picks the reader
  std::string content;
  const char* error;  // empty: reads as the unit square of two triangles
};

// Found by GoogleTest when it prints a parameter, so a failure shows the file's name and not its
// raw content.
void PrintTo(const MeshFile& c, std::ostream* os) { *os << c.name; }

class MeshFiles : public ::testing::TestWithParam<MeshFile> {};

// Writes the content under the case's name and loads it. An accepted file must give the square,
// whatever its format; a refused one must give the expected message on a single line and leave the
// mesh empty.
TEST_P(MeshFiles, ReadAsTheUnitSquareOrRefusedInOneSentence) {
  const MeshFile& c = GetParam();
  const std::string dir = makeTempDir();
  writeFile(dir + "/" + c.name, c.content);
  Mesh mesh;
  std::string why;
  const bool read = loadMesh(dir + "/" + c.name, mesh, &why);
  if (std::strlen(c.error) == 0) {
    ASSERT_TRUE(read) << why;
    // Files that hold the square as one quad must come out split into two triangles.
    ASSERT_EQ(mesh.triangles.size(), 2u);
    const Bounds b = meshBounds(mesh);
    // Exact comparison is sound, since 0 and 1 have exact float representations.
    EXPECT_EQ(b.min, Eigen::Vector3f(0, 0, 0));
    EXPECT_EQ(b.max, Eigen::Vector3f(1, 1, 0));
  } else {
    EXPECT_FALSE(read);
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_TRUE(mesh.triangles.empty() && mesh.vertices.empty());
  }
}

// Some cases turn on a detail. The binary STL whose header begins with "solid" must not be taken
// for ASCII. In quad.obj, -2 and -1 count back from the latest vertex and mean 3 and 4. In
// ahead.obj the third vertex exists, but only after the face that uses it. The counts of
// 4000000000 exceed a signed 32-bit integer and must be refused against the file's real size.
// bad-index.ply replaces the last corner 3 by 4, one past the end, and 1e300 overflows a float.
INSTANTIATE_TEST_SUITE_P(
    Formats, MeshFiles,
    ::testing::Values(
        MeshFile{"little.ply", binaryPly(false), ""},
        MeshFile{"big.ply", binaryPly(true), ""},
        MeshFile{"ascii.ply",
                 "ply\nformat ascii 1.0\ncomment made by hand\nelement vertex 4\nproperty double x\nproperty float y\n"
                 "property float z\nproperty uchar red\nelement edge 1\nproperty int a\nproperty int b\n"
                 "element face 1\nproperty list uchar uint vertex_index\nproperty list uchar float texcoord\nend_header\n"
                 "0 0 0 1\n1 0 0 2\n1 1 0 3\n0 1 0 4\n0 1\n4 0 1 2 3 2 0.5 0.5\n",
                 ""},
        MeshFile{"quad.obj", "# a quad\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvn 0 0 1\nv 0 1 0\nf 1/1/1 2//1 -2 -1\n", ""},
        MeshFile{"ascii.stl", kSquareStlAscii, ""},
        MeshFile{"binary.stl", squareStlBinary("binary square"), ""},
        MeshFile{"solid-binary.stl", squareStlBinary("solid but binary"), ""},
        MeshFile{"four-billion.ply",
                 "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
                 "property float z\nend_header\n0 0 0\n",
                 "the PLY file is cut short: its header declares 4000000000 vertex elements, more than its 6 bytes"},
        MeshFile{"cut.ply", binaryPly(false).substr(0, binaryPly(false).size() - 3), "the PLY data is cut short"},
        MeshFile{"no-z.ply",
                 "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty fs\n"
                 "end_header\n0 0 0\n",
                 "the PLY property '' has the unknown type 'fs'"},
        MeshFile{"two-d.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n0 0\n",
                 "the PLY vertices lack one of the properties x, y and z"},
        MeshFile{"bad-index.ply", binaryPly(false).substr(0, binaryPly(false).size() - 4) + bytesOf<std::int32_t>({4}),
                 "a face refers to a vertex that does not exist"},
        MeshFile{"no-end.ply", "ply\nformat ascii 1.0\nelement vertex 1\n", "the PLY header has no end_header line"},
        MeshFile{"not.ply", "this is not a mesh\n", "no triangle could be read: not a PLY file"},
        MeshFile{"cut-binary.stl", squareStlBinary("x").substr(0, 150),
                 "the binary STL file is cut short: 2 triangles need 184 bytes, the file holds 150"},
        MeshFile{"cut-ascii.stl", kSquareStlAscii.substr(0, 100), "the ASCII STL file is cut short"},
        MeshFile{"tiny.stl", "abc", "the binary STL file is cut short (3 bytes"},
        MeshFile{"word.stl", "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 zero 0\n", "an STL vertex holds 'zero'"},
        MeshFile{"short-v.obj", "v 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "line 1: a vertex needs three numbers"},
        MeshFile{"zero-index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4: a face refers to a vertex"},
        MeshFile{"ahead.obj", "v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "line 3: a face refers to a vertex"},
        MeshFile{"huge.obj", "v 0 0 0\nv 1e300 0 0\nv 0 1 0\nf 1 2 3\n", "not a finite number"},
        MeshFile{"quad.off", "OFF\n# a unit square as one quad\n\n4 1 4\n0 0 0\n1 0 0\n1 1 0  # corner\n0 1 0\n4 0 1 2 3\n", ""},
        MeshFile{"counts-inline.OFF", "OFF 4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n3 0 1 2\n3 0 2 3\n", ""},
        MeshFile{"coloured.off",
                 "COFF\n4 2 0\n0 0 0 255 0 0 255\n1 0 0 0 255 0\n1 1 0 0 0 255 255\n0 1 0 0.5 0.5 0.5 1\n"
                 "3 0 1 2 255 0 0\n3 0 2 3 0.1 0.2 0.3 1\n",
                 ""},
        MeshFile{"normals.off",
                 "CNOFF\n4 2 0\n0 0 0 0 0 1 9 9 9\n1 0 0 0 0 1 9 9 9\n1 1 0 0 0 1 9 9 9\n0 1 0 0 0 1 9 9 9\n"
                 "3 0 1 2\n3 0 2 3\n",
                 ""},
        MeshFile{"not.off", "PLY\n4 1 0\n", "not an OFF file"},
        MeshFile{"binary.off", "OFF BINARY\n\x01\x02", "binary OFF files are not read"},
        MeshFile{"no-counts.off", "OFF\n4 1\n0 0 0\n", "the OFF header needs the numbers of vertices, faces and edges"},
        MeshFile{"cut.off", "OFF\n4000000000 1 0\n0 0 0\n",
                 "the OFF file is cut short: it declares 4000000000 vertices and 1 faces, more than its 1 lines"},
        MeshFile{"short-v.off", "OFF\n3 1 0\n0 0 0\n1 0\n0 1 0\n3 0 1 2\n", "line 4: an OFF vertex needs three numbers"},
        MeshFile{"no-normal.off", "NOFF\n3 1 0\n0 0 0 0 0 1\n1 0 0\n0 1 0 0 0 1\n3 0 1 2\n",
                 "line 4: an NOFF vertex needs six numbers"},
        MeshFile{"bad-corner.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n",
                 "line 6: an OFF face refers to a vertex that does not exist"},
        MeshFile{"negative-corner.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 -1\n",
                 "an OFF face refers to a vertex that does not exist"},
        MeshFile{"few-corners.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n4 0 1 2\n",
                 "line 6: an OFF face has fewer corners than its count says"},
        MeshFile{"nan.off", "OFF\n3 1 0\n0 0 0\nnan 0 0\n0 1 0\n3 0 1 2\n", "not a finite number"}));

}  // namespace

namespace {

// The mesh fuzzer's seeds and regression inputs: a first byte that picks the
// reader (0 PLY, 1 OBJ, 2 STL, 3 OFF), then the file.
TEST(MeshFuzzCorpus, SeedsReadAndRegressionInputsAreReadOrRefusedInOneSentence) {
  const std::string fuzz = VIEWMATCH_FUZZ_DIR;
  const std::string dir = makeTempDir();
  // Files in "corpus" must load. Files in "regressions" may be refused, but then with a message of
  // one line.
  for (const std::string kind : {"corpus", "regressions"}) {
    const std::string from = fuzz + "/" + kind + "/mesh";
    DIR* d = ::opendir(from.c_str());
    ASSERT_NE(d, nullptr) << from;
    int files = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Counted so that an empty directory fails below instead of passing without a check.
      ++files;
      SCOPED_TRACE(kind + "/" + name);
      const std::string input = readFile(from + "/" + name);
      // The first byte selects the reader, so an input needs at least that one.
      ASSERT_FALSE(input.empty());
      static const char* const kExtensions[4] = {".ply", ".obj", ".stl", ".off"};
      // The remainder lets any byte pick a reader: 5 gives 1 and so .obj, 255 gives 3 and so .off.
      // The cast keeps bytes above 127 from becoming negative indices.
      const std::string path = dir + "/m" + kExtensions[static_cast<unsigned char>(input[0]) % 4];
      // Inputs with the same extension overwrite one another's file, so each must be loaded before
      // the next is written.
      writeFile(path, input.substr(1));
      Mesh mesh;
      std::string why;
      const bool read = loadMesh(path, mesh, &why);
      if (kind == "corpus") {
        EXPECT_TRUE(read) << why;
      }
      if (read) {
        // Whatever the reader accepts, each corner must refer to an existing vertex, as code that
        // indexes the vertices by it relies on that.
        for (const auto& t : mesh.triangles)
          for (const std::uint32_t v : t) EXPECT_LT(v, mesh.vertices.size());
      } else {
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
      }
    }
    ::closedir(d);
    EXPECT_GT(files, 0) << from;
  }
}

}  // namespace
