// Reading clouds without trusting the files, resolutions, and -r scaling.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include <pcl/io/lzf.h>
#include <pcl/io/pcd_io.h>

#include "classic/resolution.h"
#include "io/pcd_loading.h"
#include "testkit/fixtures.h"
#include "testkit/tool_runner.h"

namespace {

// Checks how clouds are read from PCD files, how their mean point spacing is computed, and how the
// command-line tool uses both. The loading tests write a file into a temporary directory, read it
// back with loadPcdFile, and compare the result with known values, with PCL's own reader, or with
// the reason given for refusing it. The parameterized suites assemble their files by hand from
// header, bytesOf and compressed, so a single field, count or byte can be wrong while the rest
// stays valid. The last tests run the tool as a separate process in its own run directory and
// compare its output and exit status.
const std::string kBinary = VIEWMATCH_BINARY;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Takes points inline and copies them into the shared-pointer cloud that computeCloudResolution
// expects. The result is the mean distance from a point to its nearest neighbour.
double resolutionOf(std::initializer_list<pcl::PointXYZ> points) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : points) cloud->push_back(p);
  return computeCloudResolution(cloud);
}

TEST(CloudResolution, TinyFixtures) {
  using P = pcl::PointXYZ;
  // With fewer than two points there is no neighbour to measure, so the answer is 0 rather than a
  // NaN from dividing by zero.
  EXPECT_DOUBLE_EQ(resolutionOf({}), 0.0);
  EXPECT_DOUBLE_EQ(resolutionOf({P(1, 2, 3)}), 0.0);
  // A 3-4-5 triangle scaled by 0.1: sqrt(0.09 + 0.16) = 0.5. The tolerance is needed because 0.3f
  // and 0.4f are not exact.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(0.3f, 0.4f, 0)}), 0.5, 1e-7);
  // A third point 1 away from the second: nearest distances 0.5, 0.5, 1.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(0.3f, 0.4f, 0), P(0.3f, 1.4f, 0)}), 2.0 / 3.0, 1e-6);
  // Duplicates find each other at distance 0 and pull the mean down.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(0, 0, 0), P(2, 0, 0)}), 2.0 / 3.0, 1e-6);
  // Points that are not finite are left out of the sum and of the count.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(kNaN, 0, 0), P(0, 0, 1)}), 1.0, 1e-7);
  // One coordinate that is not finite, here y, is enough to leave the point out. The other two
  // points are 1 apart, so the mean stays 1.
  EXPECT_NEAR(resolutionOf({P(0, 0, 0), P(5, kNaN, 0), P(0, 0, 1)}), 1.0, 1e-7);
  // Filtering must come before the "fewer than two points" rule: two points go in, but none is
  // usable here and just one in the next check, so both give 0.
  EXPECT_DOUBLE_EQ(resolutionOf({P(kNaN, 0, 0), P(kNaN, 1, 0)}), 0.0);
  EXPECT_DOUBLE_EQ(resolutionOf({P(kNaN, 0, 0), P(1, 1, 1)}), 0.0);
}

// Spans a float cannot hold (two finite points 6e38 apart), or whose squares
// it cannot: the search must still end, with the true distances.
TEST(CloudResolution, SpansBeyondFloatArithmetic) {
  using P = pcl::PointXYZ;
  // Float constants widened to double, so that the expected values below are computed without
  // overflow: 2 * big is about 6e38, while a float ends near 3.4e38.
  const double big = 3e38f, far = 1e19f;
  struct Case {
    std::vector<P> points;
    double expected;
  };
  // The third case spans 6e38 in both y and z, so its distance is sqrt(2) * 6e38 = sqrt(8) * big.
  // The two equal points contribute 0 each, which leaves that distance divided by 3. In the second
  // case the distances are 1, 1 and about big, since subtracting 1 from 3e38 changes nothing at
  // this precision.
  const std::vector<Case> cases = {
      {{P(-3e38f, 0, 0), P(3e38f, 0, 0)}, 2 * big},
      {{P(0, 0, 0), P(1, 0, 0), P(3e38f, 0, 0)}, (2 + big) / 3},
      {{P(0, -3e38f, 3e38f), P(0, 3e38f, -3e38f), P(0, 3e38f, -3e38f)}, std::sqrt(8.0) * big / 3},
      {{P(0, 0, 0), P(1e19f, 0, 0), P(1e19f, 1e19f, 0)}, far},
  };
  for (const Case& c : cases) {
    pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
    for (const P& p : c.points) cloud->push_back(p);
    // The tolerance is relative, one millionth of the expected value, because a fixed one would
    // mean nothing at 1e38. The point count is printed to tell the cases apart.
    EXPECT_NEAR(computeCloudResolution(cloud), c.expected, 1e-6 * c.expected) << c.points.size();
  }
}

TEST(PcdLoading, ValidFilesLoad) {
  const std::string dir = makeTempDir();
  const auto grid = gridCloud(3, 2, 0.5f);
  // The same path is written twice, first as text and then as binary, and both forms must give the
  // same points.
  for (const bool ascii : {true, false}) {
    writeCloud(dir + "/g.pcd", grid, ascii);
    pcl::PointCloud<pcl::PointXYZ> cloud;
    ASSERT_TRUE(loadPcdFile(dir + "/g.pcd", cloud));
    ASSERT_EQ(cloud.size(), 6u);
    // The last of the 6 points is at column 2, row 1 of the grid: x = 2 * 0.5 and y = 1 * 0.5.
    // Checking it shows that the points arrive in order up to the end.
    EXPECT_FLOAT_EQ(cloud[5].x, 1.0f);
    EXPECT_FLOAT_EQ(cloud[5].y, 0.5f);
  }
  // A file that declares no points is valid: loading succeeds and gives an empty cloud. Callers
  // therefore cannot take an empty cloud as a sign of failure.
  pcl::PointCloud<pcl::PointXYZ> empty;
  writeFile(dir + "/e.pcd",
            "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 0\nHEIGHT 1\n"
            "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA binary\n");
  EXPECT_TRUE(loadPcdFile(dir + "/e.pcd", empty));
  EXPECT_TRUE(empty.empty());
}

// Clouds written by PCL's own writer, of point types with and without padding,
// read as PCL reads them.
template <typename PointT>
pcl::PointCloud<PointT> sampleCloud(int n) {
  pcl::PointCloud<PointT> cloud;
  for (int i = 0; i < n; ++i) {
    PointT p;
    p.x = 0.5f * i - 3.25f;
    // Most of these values have no exact binary form, so the text format may round them. That does
    // no harm to the comparison, since both readers parse the same text.
    p.y = 1e-3f * i * i;
    p.z = -7.0f + i;
    cloud.push_back(p);
  }
  return cloud;
}

pcl::PointCloud<pcl::PointWithViewpoint> viewCloud(int n) {
  auto cloud = sampleCloud<pcl::PointWithViewpoint>(n);
  // vp_z follows x and so differs from point to point (-0.25 for the first, 0.25 for the second).
  // A reader that mixed up points or offsets would show it, which the constant vp_x and vp_y could
  // not.
  for (auto& p : cloud) p.vp_x = 1.5f, p.vp_y = -2.0f, p.vp_z = 3.0f + p.x;
  return cloud;
}

// The numeric values appear in failure traces: "kind 0" is ascii, 1 is binary and 2 is compressed.
enum class Kind { ascii, binary, compressed };
const Kind kKinds[] = {Kind::ascii, Kind::binary, Kind::compressed};

// The cloud is taken by value because the sensor pose is set on it before writing, and the
// caller's cloud must stay as it was. A failed ASSERT returns from this helper only, so the
// calling test carries on after it.
template <typename PointT>
void writeWithPcl(const std::string& path, pcl::PointCloud<PointT> cloud, Kind kind) {
  cloud.sensor_origin_ = Eigen::Vector4f(1, 2, 3, 0);
  // The arguments are w, x, y, z. Their squares add up to 1, so this is a unit rotation, and it
  // differs from the identity so that a reader ignoring the VIEWPOINT line is noticed.
  cloud.sensor_orientation_ = Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f);
  pcl::PCDWriter writer;
  const int status = kind == Kind::ascii ? writer.writeASCII(path, cloud)
                     : kind == Kind::binary ? writer.writeBinary(path, cloud)
                                            : writer.writeBinaryCompressed(path, cloud);
  ASSERT_EQ(status, 0) << path;
}

// Written is the point type stored in the file and Read the type asked for, so the two may differ
// in fields and padding. For each storage kind one file is read by both loaders and the clouds are
// compared, including their shape and sensor pose.
template <typename Written, typename Read>
void expectReadAsPclReadsIt(const pcl::PointCloud<Written>& written) {
  const std::string dir = makeTempDir();
  for (const Kind kind : kKinds) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
    writeWithPcl(dir + "/c.pcd", written, kind);
    pcl::PointCloud<Read> ours, theirs;
    std::string why;
    ASSERT_TRUE(loadPcdFile(dir + "/c.pcd", ours, &why)) << why;
    ASSERT_EQ(pcl::io::loadPCDFile(dir + "/c.pcd", theirs), 0);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours.width, theirs.width);
    EXPECT_EQ(ours.height, theirs.height);
    // The sample points are all finite, so nothing may be marked as missing.
    EXPECT_TRUE(ours.is_dense);
    EXPECT_EQ(ours.sensor_origin_, theirs.sensor_origin_);
    EXPECT_EQ(ours.sensor_orientation_.coeffs(), theirs.sensor_orientation_.coeffs());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      // Comparing raw bytes covers the padding as well as the named fields, and is stricter than
      // comparing floats: 0 and -0 would differ. The loader must therefore fill unused parts of a
      // point as PCL does.
      EXPECT_EQ(std::memcmp(&ours[i], &theirs[i], sizeof(Read)), 0) << "point " << i;
    }
  }
}

// The pairs cover equal types, files with more fields than the type read, and in the last line a
// file without viewpoint fields read into a type that has them. The differing point counts keep
// the clouds from sharing one size.
TEST(PcdLoading, FilesWrittenByPclReadAsPclReadsThem) {
  expectReadAsPclReadsIt<pcl::PointXYZ, pcl::PointXYZ>(sampleCloud<pcl::PointXYZ>(37));
  expectReadAsPclReadsIt<pcl::PointWithViewpoint, pcl::PointWithViewpoint>(viewCloud(23));
  expectReadAsPclReadsIt<pcl::PointWithViewpoint, pcl::PointXYZ>(viewCloud(23));
  expectReadAsPclReadsIt<pcl::PointXYZRGBNormal, pcl::PointXYZ>(sampleCloud<pcl::PointXYZRGBNormal>(19));
  expectReadAsPclReadsIt<pcl::PointXYZINormal, pcl::PointWithViewpoint>(sampleCloud<pcl::PointXYZINormal>(11));
}

// Builders of hand-made PCD files.
std::string header(const std::string& fields, const std::string& sizes, const std::string& types, int points,
                   const std::string& data, const std::string& extra = "") {
  // WIDTH always equals POINTS and HEIGHT is 1, so these clouds are unorganized. Organized or
  // contradictory shapes need a header written out by hand. The extra text goes between TYPE and
  // WIDTH, the place for a COUNT line, and must end with its own newline.
  return "# .PCD v0.7\nVERSION 0.7\nFIELDS " + fields + "\nSIZE " + sizes + "\nTYPE " + types + "\n" + extra +
         "WIDTH " + std::to_string(points) + "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(points) +
         "\nDATA " + data + "\n";
}

// Appends the values as they lie in memory, without separators and in the machine's own byte
// order. T decides the width: six floats give 24 bytes, six doubles 48.
template <typename T>
std::string bytesOf(std::initializer_list<T> values) {
  std::string out;
  for (const T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// Builds the data section of a binary_compressed file: the packed size and the raw size as two
// 32-bit numbers, then the packed bytes. The values must be passed in grouped by field, every x
// first, then every y, then every z, because that is how this format stores them.
std::string compressed(const std::string& raw) {
  // Short or irregular input can grow when packed, so the buffer is larger than the input: 24 raw
  // bytes get 64.
  std::vector<char> packed(raw.size() * 2 + 16);
  const unsigned int n = pcl::lzfCompress(raw.data(), static_cast<unsigned int>(raw.size()), packed.data(),
                                          static_cast<unsigned int>(packed.size()));
  return bytesOf<std::uint32_t>({n, static_cast<std::uint32_t>(raw.size())}) + std::string(packed.data(), n);
}

// Reads the first four bytes as a float. Copying avoids alignment and aliasing trouble, and zero
// bytes do not end the read as they would for a string.
float floatOf(const char* bytes) {
  float f;
  std::memcpy(&f, bytes, sizeof f);
  return f;
}

const std::string kTwoPointsAscii = "1 2 3\n4 5 6\n";
const std::string kXyz = header("x y z", "4 4 4", "F F F", 2, "ascii");

// One file that must load. The name serves only to identify the case in test output.
struct Accepted {
  const char* name;
  std::string content;
  std::vector<float> xyz;  // of the points read, in order
};

// GoogleTest finds this function through the namespace of its argument and prints the name.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class AcceptedPcd : public ::testing::TestWithParam<Accepted> {};

// Headers PCL's reader reads soundly load, with the values they hold.
TEST_P(AcceptedPcd, LoadsWithItsValues) {
  const Accepted& c = GetParam();
  const std::string dir = makeTempDir();
  writeFile(dir + "/c.pcd", c.content);
  pcl::PointCloud<pcl::PointXYZ> cloud;
  std::string why;
  ASSERT_TRUE(loadPcdFile(dir + "/c.pcd", cloud, &why)) << why;
  std::vector<float> xyz;
  // Flattens the points to x, y, z, x, y, z, so that one comparison checks the values, their order
  // and their number.
  for (const auto& p : cloud) xyz.insert(xyz.end(), {p.x, p.y, p.z});
  EXPECT_EQ(xyz, c.xyz);
  // Width is compared with the points kept and not with the header, since dropping points that are
  // not finite must shrink it too.
  EXPECT_EQ(cloud.width, cloud.size());
  EXPECT_EQ(cloud.height, 1u);
  EXPECT_TRUE(cloud.is_dense);
  // None of these files has viewpoint fields, so asking for the larger point type must still
  // succeed and keep the same number of points.
  pcl::PointCloud<pcl::PointWithViewpoint> view;
  ASSERT_TRUE(loadPcdFile(dir + "/c.pcd", view, &why)) << why;
  EXPECT_EQ(view.size(), cloud.size());
}

const std::vector<float> k123456 = {1, 2, 3, 4, 5, 6};

// Cases with extra fields test the offsets. With sizes 3 4 4 16 4 a point takes 31 bytes, x starts
// at byte 3, y at 7 and z at 27. With COUNT 4 1 1 1 2 a point takes 4 + 12 + 8 = 24 bytes and x
// starts at byte 4. In the mixed compressed case the fields lie one after another: 16 bytes of x,
// 8 of y and 16 of z. The repeated pattern has 24 unpacked bytes, of which the overlapping copy
// supplies the last 20.
INSTANTIATE_TEST_SUITE_P(
    Headers, AcceptedPcd,
    ::testing::Values(
        Accepted{"upper_case_ascii", header("x y z", "4 4 4", "F F F", 2, "ASCII") + kTwoPointsAscii, k123456},
        Accepted{"lower_case_types", header("x y z", "4 4 4", "f f f", 2, "ascii") + kTwoPointsAscii, k123456},
        Accepted{"words_after_values",
                 "FIELDS x y z\nSIZE 4 4 4 \t\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2 x\nHEIGHT 1 y\nPOINTS 2 z\n"
                 "DATA ascii and more\n" + kTwoPointsAscii,
                 k123456},
        Accepted{"crlf_lines_and_comments",
                 "# comment\r\nVERSION .7\r\nFIELDS x y z\r\nSIZE 4 4 4\r\nTYPE F F F\r\nWIDTH 2\r\n# another\r\n"
                 "POINTS 2\r\nDATA ascii\r\n1 2 3\r\n\r\n4 5 6\r\n",
                 k123456},
        Accepted{"no_size_and_no_type", "FIELDS x y z\nWIDTH 2\nPOINTS 2\nDATA ascii\n" + kTwoPointsAscii, k123456},
        Accepted{"keywords_matched_by_their_start",
                 "FIELDSX x y z\nSIZEs 4 4 4\nTYPE F F F\nWIDTHS 2\nPOINTS 2\nDATAX ascii\n" + kTwoPointsAscii, k123456},
        Accepted{"field_sizes_pcl_has_no_type_for",
                 header("w x y q z", "3 4 4 16 4", "U F F X F", 2, "binary") + std::string(3, 'a') +
                     bytesOf<float>({1, 2}) + std::string(16, 'b') + bytesOf<float>({3}) + std::string(3, 'c') +
                     bytesOf<float>({4, 5}) + std::string(16, 'd') + bytesOf<float>({6}),
                 k123456},
        Accepted{"counts_and_padding_in_binary",
                 header("_ x y z rgb", "1 4 4 4 4", "U F F F U", 2, "binary", "COUNT 4 1 1 1 2\n") + std::string(4, 'p') +
                     bytesOf<float>({1, 2, 3}) + std::string(8, 'q') + std::string(4, 'p') + bytesOf<float>({4, 5, 6}) +
                     std::string(8, 'q'),
                 k123456},
        Accepted{"counts_in_ascii", header("h x y z", "4 4 4 4", "F F F F", 2, "ascii", "COUNT 3 1 1 1\n") +
                                        "0 0 0 1 2 3\n9 9 9 4 5 6\n",
                 k123456},
        Accepted{"doubles_in_ascii", header("x y z", "8 8 8", "F F F", 2, "ascii") + "1 2 3\n4 5 6.0000000000000001\n",
                 k123456},
        Accepted{"doubles_in_binary",
                 header("x y z", "8 8 8", "F F F", 2, "binary") + bytesOf<double>({1, 2, 3, 4, 5, 6}), k123456},
        Accepted{"doubles_and_floats_compressed",
                 header("x y z", "8 4 8", "F F F", 2, "binary_compressed") +
                     compressed(bytesOf<double>({1, 4}) + bytesOf<float>({2, 5}) + bytesOf<double>({3, 6})),
                 k123456},
        // Four literal bytes (1.0f), then a copy from 4 bytes back that overlaps what it writes.
        Accepted{"compressed_repeated_pattern",
                 header("x y z", "4 4 4", "F F F", 2, "binary_compressed") + bytesOf<std::uint32_t>({8, 24}) +
                     std::string("\x03\x00\x00\x80\x3f\xe0\x0b\x03", 8),
                 {1, 1, 1, 1, 1, 1}},
        Accepted{"extreme_but_searchable", header("x y z", "8 4 4", "F F F", 1, "binary") +
                                               bytesOf<double>({-1e18}) + bytesOf<float>({1e-38f, 0}),
                 {-1e18f, 1e-38f, 0}},
        Accepted{"non_finite_points_dropped",
                 header("x y z", "4 4 4", "F F F", 4, "ascii") + "1 2 3\nnan 0 0\n0 -inf 0\n4 5 6\n", k123456},
        // Its first value's bytes read "#\0\0\n": a comment line to PCL's reader, which goes on.
        Accepted{"data_beginning_like_a_comment_line",
                 header("x y z", "4 4 4", "F F F", 2, "binary") + std::string("#\0\0\n", 4) +
                     bytesOf<float>({2, 3, 4, 5, 6}),
                 {floatOf("#\0\0\n"), 2, 3, 4, 5, 6}}));

// One file that must not load, with enough of the reason to show that it was refused for the
// intended fault and not for another.
struct Refused {
  const char* name;
  std::string content;
  const char* reason;  // a part of the reason given
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class RefusedPcd : public ::testing::TestWithParam<Refused> {};

// Files PCL reads wrongly, partly or not at all are refused with a reason, for
// both point types, and leave the cloud empty.
TEST_P(RefusedPcd, IsRefusedWithItsReason) {
  const Refused& c = GetParam();
  const std::string dir = makeTempDir();
  writeFile(dir + "/c.pcd", c.content);
  // The cloud starts with four points, so the check for emptiness below proves that a refused load
  // clears what was there before.
  pcl::PointCloud<pcl::PointXYZ> cloud = gridCloud(2, 2, 1.0f);
  std::string why;
  EXPECT_FALSE(loadPcdFile(dir + "/c.pcd", cloud, &why));
  EXPECT_NE(why.find(c.reason), std::string::npos) << "reason: " << why;
  // The reason must fit on one line, even when it quotes a line of the file.
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  EXPECT_TRUE(cloud.empty());
  pcl::PointCloud<pcl::PointWithViewpoint> view;
  std::string view_why;
  EXPECT_FALSE(loadPcdFile(dir + "/c.pcd", view, &view_why));
  // The reason describes the file and not the requested type, so both point types and
  // checkPcdFile, which takes no cloud, must word it identically.
  EXPECT_EQ(view_why, why);
  std::string check_why;
  EXPECT_FALSE(checkPcdFile(dir + "/c.pcd", &check_why));
  EXPECT_EQ(check_why, why);
}

const std::string kBinaryXyz = header("x y z", "4 4 4", "F F F", 2, "binary");
const std::string kCompressedXyz = header("x y z", "4 4 4", "F F F", 2, "binary_compressed");
// The same two points in both layouts: point by point for plain binary here, and grouped by field
// as 1 4, 2 5, 3 6 for the compressed form below.
const std::string kSixFloats = bytesOf<float>({1, 2, 3, 4, 5, 6});
const std::string kSixFloatsPacked = compressed(bytesOf<float>({1, 4, 2, 5, 3, 6}));

// Sizes are chosen so that one thing is wrong at a time. The payload starting with a SIZE line has
// 11 + 469 = 480 bytes, exactly 40 points of 12, so only its first line can be the cause. A
// payload of 23 bytes holds one whole point, and 20 unpacked bytes also hold one. A count of
// 4000000000 still fits in 32 bits, while 5000000000 does not. Several headers stop right after
// their bad line, so that line must be reported before the lack of a DATA line is.
INSTANTIATE_TEST_SUITE_P(
    Contents, RefusedPcd,
    ::testing::Values(
        Refused{"empty", "", "the file is empty"},
        Refused{"one_byte", "x", "not a PCD header: the line 'x' comes before DATA"},
        Refused{"text", "hello world\nthis is not a cloud\n", "not a PCD header"},
        Refused{"lower_case_keywords", "fields x y z\nsize 4 4 4\n", "not a PCD header"},
        Refused{"no_data_line", kXyz.substr(0, kXyz.find("DATA")), "the header has no DATA line"},
        Refused{"blank_line_in_header", "FIELDS x y z\n  \nPOINTS 1\nDATA ascii\n1 2 3\n", "only blanks"},
        // PCL's reader would take these for header lines and read the rest with
        // another layout (the binary one overflowed its buffer).
        Refused{"binary_payload_begins_with_size_line",
                header("x y z", "4 4 4", "F F F", 40, "binary") + "SIZE 8 8 8\n" + std::string(469, '\x01'),
                "the data section begins with the header line 'SIZE 8 8 8', which PCL's reader would take"},
        Refused{"payload_keyword_after_comment_and_empty_lines",
                kBinaryXyz + "# note\n\nPOINTS 1\n" + kSixFloats, "begins with the header line 'POINTS 1'"},
        Refused{"ascii_data_begins_with_data_line", kXyz + "DATA binary\n" + kTwoPointsAscii, "'DATA binary'"},
        Refused{"no_xyz", header("a b c", "4 4 4", "F F F", 2, "ascii") + kTwoPointsAscii, "the cloud has no x field"},
        Refused{"no_z", header("x y", "4 4", "F F", 2, "ascii") + "1 2\n3 4\n", "the cloud has no z field"},
        Refused{"uint8_xyz", header("x y z", "1 1 1", "U U U", 2, "binary") + "abcdef",
                "field x is stored as TYPE U SIZE 1 COUNT 1; it must be one float (TYPE F, SIZE 4 or 8)"},
        Refused{"int32_y", header("x y z", "4 4 4", "F I F", 2, "ascii") + kTwoPointsAscii, "field y is stored as TYPE I"},
        Refused{"half_float_z", header("x y z", "4 4 2", "F F F", 2, "ascii") + kTwoPointsAscii, "field z is stored"},
        Refused{"x_with_two_values", header("x y z", "4 4 4", "F F F", 2, "ascii", "COUNT 2 1 1\n") + "1 1 2 3\n4 4 5 6\n",
                "field x is stored as TYPE F SIZE 4 COUNT 2"},
        Refused{"short_ascii_line", kXyz + "1 2\n4 5 6\n", "line 11 (point 1) holds 2 values, the fields need 3"},
        Refused{"long_ascii_line", kXyz + "1 2 3\n4 5 6 7\n", "line 12 (point 2) holds 4 values, the fields need 3"},
        Refused{"word_for_a_coordinate", kXyz + "1 2 3\n4 five 6\n", "line 12 (point 2): y value 'five' is not a number"},
        Refused{"ascii_lines_missing", header("x y z", "4 4 4", "F F F", 3, "ascii") + kTwoPointsAscii,
                "header says 3 points, data holds 2"},
        Refused{"binary_cut_short", kBinaryXyz + kSixFloats.substr(0, 23), "header says 2 points, data holds 1"},
        Refused{"four_billion_points",
                "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 4000000000\nHEIGHT 1\nPOINTS 4000000000\nDATA binary\n" +
                    kSixFloats,
                "header says 4000000000 points, data holds 2"},
        Refused{"too_many_points_for_a_width", "FIELDS x y z\nPOINTS 5000000000\nDATA binary\n",
                "more than a PCD cloud can hold"},
        Refused{"compressed_sizes_disagree", kCompressedXyz + compressed(bytesOf<float>({1, 4, 2, 5, 3})),
                "header says 2 points, data holds 1 (20 bytes unpacked, 24 needed)"},
        Refused{"compressed_cut_short", kCompressedXyz + kSixFloatsPacked.substr(0, kSixFloatsPacked.size() - 1),
                "the compressed data is cut short"},
        Refused{"compressed_without_sizes", kCompressedXyz + "abc", "(no compressed data)"},
        Refused{"compressed_back_reference_before_start",
                kCompressedXyz + bytesOf<std::uint32_t>({3, 24}) + std::string("\xe0\x10\x05", 3),
                "the compressed data is corrupt"},
        Refused{"compressed_literal_run_past_the_data",
                kCompressedXyz + bytesOf<std::uint32_t>({3, 24}) + std::string("\x1f\x01\x02", 3),
                "the compressed data is corrupt"},
        Refused{"compressed_unpacking_past_its_size",
                kCompressedXyz + bytesOf<std::uint32_t>({33, 24}) + "\x1f" + std::string(32, 'a'),
                "the compressed data is corrupt"},
        // WIDTH x HEIGHT times the 12 bytes of a point wraps around 64 bits to 12.
        Refused{"compressed_size_wrapping_around",
                "FIELDS x y z\nWIDTH 1380655685\nHEIGHT 3340214413\nPOINTS 4611686018427387905\n"
                "DATA binary_compressed\n" + compressed(bytesOf<float>({1, 2, 3})),
                "header says 4611686018427387905 points, more than binary_compressed data can hold"},
        Refused{"compressed_claims_too_much",
                header("x y z", "4 4 4", "F F F", 1000, "binary_compressed") + bytesOf<std::uint32_t>({3, 12000}) + "abc",
                "3 compressed bytes cannot unpack to the 12000"},
        Refused{"float_beyond_search_range", kBinaryXyz + bytesOf<float>({1, 2, 3, 4, 1e38f, 6}),
                "point 2 has y = 1e+38: coordinates beyond +/-1e18 break the nearest-neighbour search"},
        Refused{"double_beyond_float",
                header("x y z", "8 8 8", "F F F", 2, "ascii") + "1 2 3\n4 5 -1e39\n", "point 2 has z = -1e+39, beyond the range of float"},
        Refused{"width_height_not_points", "FIELDS x y z\nWIDTH 3\nHEIGHT 2\nPOINTS 5\nDATA ascii\n",
                "WIDTH x HEIGHT (3 x 2) is not POINTS (5)"},
        Refused{"height_without_width", "FIELDS x y z\nHEIGHT 2\nPOINTS 5\nDATA ascii\n", "HEIGHT without WIDTH"},
        Refused{"two_fields_lines", "FIELDS x y z\nFIELDS x y z\nPOINTS 0\nDATA ascii\n", "two FIELDS lines"},
        Refused{"sizes_disagree_with_fields", "FIELDS x y z\nSIZE 4 4\n", "SIZE gives 2 values for 3 fields"},
        Refused{"type_before_size", "FIELDS x y z\nTYPE F F F\nSIZE 4 4 4\n", "TYPE comes before SIZE"},
        Refused{"count_zero", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 0 1\n", "COUNT value '0' of field y"},
        Refused{"size_not_a_number", "FIELDS x y z\nSIZE 4 4x 4\n", "SIZE value '4x' of field y"},
        Refused{"wide_size_without_type", "FIELDS x y z\nSIZE 8 8 8\nPOINTS 0\nDATA ascii\n", "SIZE other than 4"},
        Refused{"upper_case_binary", header("x y z", "4 4 4", "F F F", 2, "BINARY") + kSixFloats,
                "DATA 'BINARY' is none of ascii, binary and binary_compressed"},
        Refused{"data_without_kind", "FIELDS x y z\nPOINTS 0\nDATA\n", "DATA does not say"},
        Refused{"short_viewpoint", "FIELDS x y z\nVIEWPOINT 0 0 0 1 0 0\n", "VIEWPOINT needs 7 values"},
        Refused{"viewpoint_not_finite", "FIELDS x y z\nVIEWPOINT 0 0 nan 1 0 0 0\n", "VIEWPOINT value 'nan'"},
        Refused{"width_not_a_count", "FIELDS x y z\nWIDTH -3\n", "WIDTH is not a count ('-3')"}));

TEST(PcdLoading, NonFinitePointsAreDroppedOrMarkedInOrganizedClouds) {
  const std::string dir = makeTempDir();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Four points of which the second and the fourth are unusable, one through NaN and one through
  // infinity, each in a single coordinate.
  const std::string values = bytesOf<float>({1, 2, 3, nan, 0, 0, 4, 5, 6, 0, -inf, 0});
  // Unorganized: dropped.
  writeFile(dir + "/u.pcd", header("x y z", "4 4 4", "F F F", 4, "binary") + values);
  // The same cloud object is reused for all three loads, so points, shape and density flag left by
  // one load must be replaced by the next.
  pcl::PointCloud<pcl::PointXYZ> cloud;
  std::string why;
  ASSERT_TRUE(loadPcdFile(dir + "/u.pcd", cloud, &why)) << why;
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud.width, 2u);
  EXPECT_EQ(cloud.height, 1u);
  EXPECT_TRUE(cloud.is_dense);
  // The second survivor is the third point of the file: dropping closes the gap and keeps the
  // order.
  EXPECT_EQ(cloud[1].x, 4.0f);
  // Organized: kept in place, x, y and z NaN.
  const std::string organized = "FIELDS x y z\nWIDTH 2\nHEIGHT 2\nPOINTS 4\nDATA binary\n";
  // Without SIZE and TYPE lines the fields are read as 4-byte floats, so the same 48 bytes fill a
  // 2 x 2 cloud.
  writeFile(dir + "/o.pcd", organized + values);
  ASSERT_TRUE(loadPcdFile(dir + "/o.pcd", cloud, &why)) << why;
  ASSERT_EQ(cloud.size(), 4u);
  EXPECT_EQ(cloud.width, 2u);
  EXPECT_EQ(cloud.height, 2u);
  EXPECT_FALSE(cloud.is_dense);
  // Dropping a point would shift the grid, so its place is kept. Point 1 had only a bad x and
  // point 3 only a bad y, yet all three coordinates must become NaN.
  for (const std::size_t i : {1u, 3u}) {
    EXPECT_TRUE(std::isnan(cloud[i].x) && std::isnan(cloud[i].y) && std::isnan(cloud[i].z)) << i;
  }
  EXPECT_EQ(cloud[2].z, 6.0f);
  // Organized without such points: dense.
  writeFile(dir + "/d.pcd", organized + bytesOf<float>({1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  // The flag was false after the previous load and has to return to true.
  ASSERT_TRUE(loadPcdFile(dir + "/d.pcd", cloud, &why)) << why;
  EXPECT_EQ(cloud.size(), 4u);
  EXPECT_TRUE(cloud.is_dense);
}

TEST(PcdLoading, ViewpointFieldsAreReadCheckedOrZero) {
  const std::string dir = makeTempDir();
  // The viewpoint is stored as doubles while the point type holds floats, so reading it also tests
  // the narrowing.
  const std::string fields = header("x y z vp_x vp_y vp_z", "4 4 4 8 8 8", "F F F F F F", 3, "ascii");
  writeFile(dir + "/v.pcd", fields + "1 2 3 7 8 9\n1 1 1 7 nan 9\n4 5 6 -7 -8 -9\n");
  pcl::PointCloud<pcl::PointWithViewpoint> view;
  std::string why;
  ASSERT_TRUE(loadPcdFile(dir + "/v.pcd", view, &why)) << why;
  ASSERT_EQ(view.size(), 2u);  // a viewpoint that is not finite drops its point
  EXPECT_EQ(view[0].vp_y, 8.0f);
  // After the middle point is dropped, index 1 is the file's third point.
  EXPECT_EQ(view[1].vp_z, -9.0f);
  // Read as plain points, the viewpoint is not looked at.
  pcl::PointCloud<pcl::PointXYZ> xyz;
  ASSERT_TRUE(loadPcdFile(dir + "/v.pcd", xyz, &why)) << why;
  EXPECT_EQ(xyz.size(), 3u);

  // 1e30 is finite and fits in a float, but lies beyond the search limit. Such a value refuses the
  // whole file, whereas a NaN in the same place only drops its point.
  writeFile(dir + "/far.pcd", fields + "1 2 3 7 8 9\n1 1 1 7 1e30 9\n4 5 6 -7 -8 -9\n");
  EXPECT_FALSE(loadPcdFile(dir + "/far.pcd", view, &why));
  EXPECT_EQ(why, "point 2 has vp_y = 1e+30: coordinates beyond +/-1e18 break the nearest-neighbour search");
  // A viewpoint field that is present must be a float like x, y and z, even when the other two
  // viewpoint fields are absent.
  writeFile(dir + "/int.pcd", header("x y z vp_x", "4 4 4 4", "F F F I", 1, "ascii") + "1 2 3 4\n");
  EXPECT_FALSE(loadPcdFile(dir + "/int.pcd", view, &why));
  EXPECT_NE(why.find("field vp_x is stored as TYPE I"), std::string::npos) << why;

  writeFile(dir + "/none.pcd", kXyz + kTwoPointsAscii);
  ASSERT_TRUE(loadPcdFile(dir + "/none.pcd", view, &why)) << why;
  ASSERT_EQ(view.size(), 2u);
  // Viewpoint fields missing from the file must come out as 0 and not as leftovers. The index is 1
  // to look past the first point.
  EXPECT_EQ(view[1].vp_x, 0.0f);
  EXPECT_EQ(view[1].vp_y, 0.0f);
  EXPECT_EQ(view[1].vp_z, 0.0f);
}

TEST(PcdLoading, BrokenFilesAreRefusedNotCrashedOn) {
  const std::string dir = makeTempDir();
  writeFile(dir + "/empty.pcd", "");
  writeFile(dir + "/one.pcd", "x");
  writeFile(dir + "/text.pcd", "hello world\nthis is not a cloud\n");
  ::mkdir((dir + "/folder.pcd").c_str(), 0755);
  pcl::PointCloud<pcl::PointXYZ> cloud;
  // The last name is never created. The loop also shows that the reason argument may be left out.
  for (const std::string name : {"empty.pcd", "one.pcd", "text.pcd", "folder.pcd", "missing.pcd"})
    EXPECT_FALSE(loadPcdFile(dir + "/" + name, cloud)) << name;
  std::string why;
  EXPECT_FALSE(loadPcdFile(dir + "/folder.pcd", cloud, &why));
  EXPECT_EQ(why, "a directory, not a PCD file");
  EXPECT_FALSE(loadPcdFile(dir + "/missing.pcd", cloud, &why));
  EXPECT_EQ(why, "cannot open the file: No such file or directory");
}

TEST(PcdLoading, EveryTruncationOfAValidFileIsSafe) {
  const std::string dir = makeTempDir();
  pcl::PointCloud<pcl::PointXYZ> grid = gridCloud(5, 4, 0.25f);
  for (const Kind kind : kKinds) {
    writeWithPcl(dir + "/full.pcd", grid, kind);
    const std::string full = readFile(dir + "/full.pcd");
    // Position of the newline that ends the DATA line. Any shorter prefix has lost at least part
    // of the header.
    const std::size_t data_end = full.find('\n', full.find("DATA"));
    // Every proper prefix is tried, from the empty file to one byte short of the whole.
    for (std::size_t n = 0; n < full.size(); ++n) {
      writeFile(dir + "/cut.pcd", full.substr(0, n));
      pcl::PointCloud<pcl::PointXYZ> cloud;
      std::string why;
      const bool loaded = loadPcdFile(dir + "/cut.pcd", cloud, &why);
      // A header cut short never loads; a binary data section cut short never loads.
      if (n < data_end || kind != Kind::ascii) {
        EXPECT_FALSE(loaded) << "length " << n;
        EXPECT_FALSE(why.empty()) << "length " << n;
      }
      // Text cut within its last number can still parse, for example when only the final newline
      // is gone. Such a load is allowed, but only with all 20 points; the values are not compared
      // because a shortened last number may differ.
      if (loaded) {
        EXPECT_EQ(cloud.size(), grid.size()) << "length " << n;
      }
    }
  }
}

TEST(PcdLoading, ToolReportsUnreadableScenes) {
  const RunDir dir = makeRunDir();
  writeFile(dir.work() + "/empty.pcd", "");
  writeFile(dir.work() + "/text.pcd", "not a point cloud\n");
  ::mkdir((dir.work() + "/folder.pcd").c_str(), 0755);
  for (const std::string name : {"empty.pcd", "text.pcd", "folder.pcd", "missing.pcd"}) {
    const ToolRun run = runViewmatch({name, "--md", "m"}, dir.work(), {}, 30);
    EXPECT_FALSE(run.timed_out) << name;
    // An exit status keeps only the low 8 bits, so an exit code of -1 is seen by the parent
    // process as 255.
    EXPECT_EQ(run.status, 255) << name;
    // The load time changes from run to run, so the expected text has # in place of the
    // milliseconds. Everything else must match exactly, up to the usage text at the end.
    EXPECT_EQ(maskTimings(run.out),
              "model_directory_=m\nTime loading Files:  # ms\n\nError loading scene cloud.\n" + usageText(kBinary))
        << name;
  }
}

// Runs with a scene and `views` written as ../models/<i>.pcd.
class ModelListTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one starts with its own directory, a scene of 36
  // points and no views. The tests add the views they need, numbered from 0; the first missing
  // number ends the run.
  void SetUp() override {
    dir_ = makeRunDir();
    writeCloud(dir_.work() + "/scene.pcd", gridCloud(6, 6, 0.01f));
  }
  // The tool reads views as points with a viewpoint, so a plain cloud is given one before it is
  // written.
  void writeView(int i, const pcl::PointCloud<pcl::PointXYZ>& points) {
    writeCloud(dir_.modelPath(i), withViewpoint(points, 0, 0, 1));
  }
  RunDir dir_;
};

TEST_F(ModelListTest, AMissingViewEndsTheRunAfterTheEarlierViewsAreReported) {
  // Views 0 to 6 exist and have different sizes, from 9 to 27 points; view 7 is the one missing.
  for (int i = 0; i < 7; ++i) writeView(i, gridCloud(3 + i, 3, 0.01f));
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m"}, dir_.work(), {}, 120);
  EXPECT_EQ(run.status, 255);
  const std::string tail = "Analysing for model view 7\nError loading model cloud.\n" + usageText(kBinary);
  // Guards the subtraction below: the sizes are unsigned, so output shorter than the tail would
  // wrap around to a huge position.
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // Each search starts where the previous match ended, so the views must be reported in order and
  // not merely be present.
  std::size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    const std::string line = "Analysing for model view " + std::to_string(i) + "\nloading model cloud ../models/" +
                             std::to_string(i) + ".pcd\n";
    const std::size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + line.size();
  }
}

TEST_F(ModelListTest, ResolutionScalingStartsFromTheSameValuesForEveryView) {
  // The spacings go down and then up, so a value carried over from an earlier view cannot match by
  // chance. With 0.5 as the starting size, view 0 must print 0.01 and view 1 0.0025; scaling view
  // 0's result again would give 0.00005.
  const float spacings[3] = {0.02f, 0.005f, 0.04f};
  for (int i = 0; i < 3; ++i) writeView(i, gridCloud(5, 5, spacings[i]));
  const ToolRun run =
      runViewmatch({"scene.pcd", "--md", "m", "-r", "--model_ss", "0.5", "--cg_thresh", "7"}, dir_.work(), {}, 120);
  for (int i = 0; i < 3; ++i) {
    pcl::PointCloud<pcl::PointXYZ>::Ptr view(new pcl::PointCloud<pcl::PointXYZ>(gridCloud(5, 5, spacings[i])));
    // The products below are taken in float, as the tool's printed values are compared digit for
    // digit with this stream's default formatting.
    const float r = static_cast<float>(computeCloudResolution(view));
    std::ostringstream expected;
    expected << "Model resolution:       " << r << "\n"
             << "Model sampling size:    " << 0.5f * r << "\n"
             << "Scene sampling size:    " << 0.005f * r << "\n"
             << "LRF support radius:     " << 0.015f * r << "\n"
             << "SHOT descriptor radius: " << 0.04f * r << "\n"
             << "Clustering bin size:    " << 0.08f * r << "\n\n";
    // The newline belongs to the search text: without it, view 1 would also match view 10 and
    // later ones.
    const std::string view_line = "Analysing for model view " + std::to_string(i) + "\n";
    const std::size_t from = run.out.find(view_line);
    ASSERT_NE(from, std::string::npos);
    // The block is searched for as one string, so the six values must be printed together and in
    // this order.
    EXPECT_NE(run.out.find(expected.str(), from), std::string::npos) << expected.str();
  }
}

TEST_F(ModelListTest, AnEmptyViewIsReportedAndTheRunGoesOn) {
  writeView(0, gridCloud(4, 4, 0.01f));
  // An empty cloud is a readable file, so it has to be treated differently from a view that cannot
  // be loaded.
  writeView(1, pcl::PointCloud<pcl::PointXYZ>());
  // View 2 is missing: the run must get there, past the empty view 1.
  const ToolRun run = runViewmatch({"scene.pcd", "--md", "m", "-r"}, dir_.work(), {}, 120);
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.out.find("loading model cloud ../models/1.pcd\nModel view ../models/1.pcd holds no points.\n"),
            std::string::npos);
  // A resolution of 0 must leave the sizes unscaled: the sampling size stays 0.005, where
  // multiplying would have printed 0.
  EXPECT_NE(run.out.find("Model resolution:       0\nModel sampling size:    0.005\n"), std::string::npos);
  EXPECT_NE(run.out.find("Analysing for model view 2\nError loading model cloud.\n"), std::string::npos);
}

}  // namespace
