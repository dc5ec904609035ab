// Depth images read and back-projected in-process: PNG and TIFF files the
// tests write, the organised cloud they give, and what is refused.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <viewmatch/io/depth_image.h>

#include "io/depth_decoding.h"
#include "testkit/depth_images.h"
#include "testkit/tool_runner.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const viewmatch::CameraIntrinsics kCamera{500.0, 400.0, 3.5, 2.0};

std::string writeTemp(const std::string& name, const std::string& content) {
  const std::string path = makeTempDir() + "/" + name;
  writeFile(path, content);
  return path;
}

// Every point of `cloud` against the pinhole formula for the depths `metres`
// (NaN: no measurement), in the image's grid.
void expectBackProjected(const viewmatch::Cloud& cloud, const std::vector<double>& metres, std::size_t width,
                         std::size_t height, const viewmatch::CameraIntrinsics& k) {
  ASSERT_EQ(cloud.width, width);
  ASSERT_EQ(cloud.height, height);
  ASSERT_EQ(cloud.size(), width * height);
  bool any_missing = false;
  for (std::size_t v = 0; v < height; ++v)
    for (std::size_t u = 0; u < width; ++u) {
      const pcl::PointXYZ& p = cloud.at(static_cast<int>(u), static_cast<int>(v));
      const double z = metres[v * width + u];
      if (std::isnan(z)) {
        any_missing = true;
        EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z)) << u << "," << v;
        continue;
      }
      EXPECT_NEAR(p.z, z, 1e-6 * z) << u << "," << v;
      EXPECT_NEAR(p.x, (u - k.cx) * z / k.fx, 1e-6) << u << "," << v;
      EXPECT_NEAR(p.y, (v - k.cy) * z / k.fy, 1e-6) << u << "," << v;
    }
  EXPECT_EQ(cloud.is_dense, !any_missing);
  EXPECT_EQ(cloud.sensor_origin_, Eigen::Vector4f::Zero());
}

// A ramp whose values change in both bytes from pixel to pixel and row to
// row (so that every filter predicts something), with holes.
std::vector<std::uint16_t> rampWithHoles(std::size_t width, std::size_t height, int bit_depth) {
  std::vector<std::uint16_t> values(width * height);
  for (std::size_t v = 0; v < height; ++v)
    for (std::size_t u = 0; u < width; ++u)
      values[v * width + u] = static_cast<std::uint16_t>(
          bit_depth == 16 ? 900 + 257 * u + 613 * v : 30 + 15 * u + 25 * v);
  values[0] = values[width + 2] = values[width * height - 1] = 0;
  return values;
}

struct PngCase {
  int bit_depth;
  int filter;
};

class PngDepth : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngDepth, BackProjectsEveryPixelThroughTheIntrinsics) {
  const std::size_t width = 7, height = 5;
  const std::vector<std::uint16_t> values = rampWithHoles(width, height, GetParam().bit_depth);
  const std::string path =
      writeTemp("d.png", depthPng(values, width, height, GetParam().bit_depth, GetParam().filter));
  const double scale = 0.002;
  std::vector<double> metres;
  for (const std::uint16_t value : values) metres.push_back(value == 0 ? std::nan("") : value * scale);
  viewmatch::Cloud cloud;
  std::string why;
  ASSERT_TRUE(viewmatch::loadDepthImage(path, kCamera, scale, cloud, &why)) << why;
  expectBackProjected(cloud, metres, width, height, kCamera);
}

INSTANTIATE_TEST_SUITE_P(FiltersAndBitDepths, PngDepth,
                         ::testing::Values(PngCase{16, 0}, PngCase{16, 1}, PngCase{16, 2}, PngCase{16, 3},
                                           PngCase{16, 4}, PngCase{8, 0}, PngCase{8, 4}),
                         [](const ::testing::TestParamInfo<PngCase>& info) {
                           return "bits" + std::to_string(info.param.bit_depth) + "_filter" +
                                  std::to_string(info.param.filter);
                         });

// A wall facing the camera 1.5 m away, in millimetres, read with the default
// scale; the image data split over several IDAT chunks.
TEST(DepthImage, APlaneAtAKnownDepthIsThatPlane) {
  const std::size_t width = 16, height = 12;
  std::vector<std::uint16_t> values(width * height, 1500);
  values[5 * width + 9] = 0;
  const std::string file =
      pngFile(pngHeader(width, height, 16, 0), pngRows(values, width, height, 16, 2), /*idat_size=*/7);
  viewmatch::Cloud cloud;
  std::string why;
  ASSERT_TRUE(viewmatch::loadDepthImage(writeTemp("wall.png", file), kCamera, viewmatch::kDefaultDepthScale, cloud,
                                        &why))
      << why;
  std::vector<double> metres(width * height, 1.5);
  metres[5 * width + 9] = std::nan("");
  expectBackProjected(cloud, metres, width, height, kCamera);
  EXPECT_FALSE(cloud.is_dense);
}

// Float images: not finite, 0 and below, and depths too small for a float
// once scaled are no measurement; the scale applies.
TEST(DepthImage, FloatTiffInEitherByteOrderAndStripLayout) {
  const std::size_t width = 4, height = 3;
  const float denormal = std::numeric_limits<float>::denorm_min() * 4096;
  const std::vector<float> values = {1.25f, 0.0f, 2.5f, kNaN, -1.0f, 0.75f, kInf, 3.0f, 1.0f, denormal, 2.0f, -kInf};
  std::vector<double> metres;
  for (const float value : values)
    metres.push_back(std::isfinite(value) && value > 0 && value != denormal ? value * 2.0 : std::nan(""));
  for (const bool little : {true, false})
    for (const std::size_t rows_per_strip : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
      SCOPED_TRACE(std::string(little ? "II" : "MM") + " rows per strip " + std::to_string(rows_per_strip));
      viewmatch::Cloud cloud;
      std::string why;
      const std::string path = writeTemp("d.tif", floatTiff(values, width, height, little, rows_per_strip));
      ASSERT_TRUE(viewmatch::loadDepthImage(path, kCamera, 2.0, cloud, &why)) << why;
      expectBackProjected(cloud, metres, width, height, kCamera);
    }
}

TEST(DepthImage, BuffersInMemoryGiveWhatTheFilesGive) {
  const std::size_t width = 6, height = 4;
  const std::vector<std::uint16_t> values = rampWithHoles(width, height, 16);
  viewmatch::Cloud from_file, from_buffer;
  std::string why;
  ASSERT_TRUE(viewmatch::loadDepthImage(writeTemp("d.png", depthPng(values, width, height)), kCamera, 0.001, from_file,
                                        &why));
  ASSERT_TRUE(viewmatch::depthToPoints(values.data(), width, height, kCamera, 0.001, from_buffer, &why)) << why;
  ASSERT_EQ(from_buffer.size(), from_file.size());
  for (std::size_t i = 0; i < from_file.size(); ++i) {
    if (std::isnan(from_file[i].z)) {
      EXPECT_TRUE(std::isnan(from_buffer[i].z));
      continue;
    }
    EXPECT_EQ(from_buffer[i].getVector3fMap(), from_file[i].getVector3fMap()) << i;
  }
  EXPECT_EQ(from_buffer.width, width);
}

// The scene the command line reads: moved so that its finite points' bounds
// are centred on the origin, the camera moved with them.
TEST(DepthImage, CentredCloudMovesTheCameraWithThePoints) {
  const std::size_t width = 5, height = 4;
  const std::vector<std::uint16_t> values = rampWithHoles(width, height, 16);
  const std::string path = writeTemp("d.png", depthPng(values, width, height));
  viewmatch::Cloud plain, centred;
  double centre[3];
  std::string why;
  ASSERT_TRUE(viewmatch::loadDepthImage(path, kCamera, 0.001, plain, &why));
  ASSERT_TRUE(loadDepthImageCentred(path, kCamera, 0.001, centred, centre, &why)) << why;
  Eigen::Vector3f low = Eigen::Vector3f::Constant(1e9f), high = -low;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (std::isnan(plain[i].z)) continue;
    for (int s = 0; s < 3; ++s) EXPECT_NEAR(centred[i].data[s] + centre[s], plain[i].data[s], 1e-6);
    low = low.cwiseMin(centred[i].getVector3fMap());
    high = high.cwiseMax(centred[i].getVector3fMap());
  }
  EXPECT_LT((low + high).norm(), 1e-6);
  EXPECT_GT(std::abs(centre[2]), 0.5);
  for (int s = 0; s < 3; ++s) EXPECT_NEAR(centred.sensor_origin_[s], -centre[s], 1e-6);
  EXPECT_EQ(centred.width, width);
}

// The bytes with the one at `at` XORed with `bits`.
std::string damaged(std::string file, std::size_t at, int bits) {
  file[at] = static_cast<char>(file[at] ^ bits);
  return file;
}

std::string goodPng() { return depthPng(rampWithHoles(6, 4, 16), 6, 4); }

struct BadImage {
  const char* name;
  std::string content;
  const char* reason;  // a part of the one-line reason
};

class BadDepthImage : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadDepthImage, IsRefusedWithItsReason) {
  const std::string path = writeTemp("bad.img", GetParam().content);
  viewmatch::Cloud cloud;
  cloud.push_back(pcl::PointXYZ(1, 2, 3));
  std::string why;
  EXPECT_FALSE(viewmatch::loadDepthImage(path, kCamera, 0.001, cloud, &why));
  EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  EXPECT_TRUE(cloud.empty());
}

std::vector<BadImage> badImages() {
  const std::string png = goodPng();
  const std::string rows = pngRows(rampWithHoles(6, 4, 16), 6, 4, 16, 0);
  const std::vector<float> floats(6, 1.0f);
  std::string idat_flipped = png;
  idat_flipped[png.find("IDAT") + 6] ^= 0x20;  // the data changed, the CRC left as it was
  return {
      {"empty", "", "empty"},
      {"pcd", "# .PCD v0.7\nFIELDS x y z\n", "neither a PNG nor a TIFF"},
      {"signature_only", png.substr(0, 8), "truncated"},
      {"cut_in_header", png.substr(0, 20), "truncated"},
      {"cut_in_data", png.substr(0, png.find("IDAT") + 20), "truncated"},
      {"no_iend", png.substr(0, png.size() - 12), "truncated"},
      {"crc", idat_flipped, "CRC"},
      {"header_crc", damaged(png, 29, 0x01), "CRC"},
      {"rgb", pngFile(pngHeader(2, 1, 16, 2), std::string(13, '\0')), "RGB"},
      {"grey_alpha", pngFile(pngHeader(2, 1, 16, 4), std::string(9, '\0')), "grey with alpha"},
      {"palette", pngFile(pngHeader(2, 1, 8, 3), std::string(3, '\0')), "palette"},
      {"four_bit", pngFile(pngHeader(2, 1, 4, 0), std::string(2, '\0')), "4-bit"},
      {"adam7", pngFile(pngHeader(6, 4, 16, 0, 1), rows), "Adam7"},
      {"zero_width", pngFile(pngHeader(0, 4, 16, 0), ""), "holds none"},
      {"zero_height", pngFile(pngHeader(6, 0, 16, 0), ""), "holds none"},
      {"huge", pngFile(pngHeader(100000, 100000, 16, 0), rows), "over the"},
      {"huge_row", pngFile(pngHeader(0x7fffffff, 1, 16, 0), rows), "over the"},
      {"short_data", pngFile(pngHeader(6, 5, 16, 0), rows), "ends after"},
      {"long_data", pngFile(pngHeader(6, 3, 16, 0), rows), "more bytes"},
      {"bad_filter", pngFile(pngHeader(6, 4, 16, 0), damaged(rows, 13, 7)), "filter type 7"},
      {"not_zlib", "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", pngHeader(6, 4, 16, 0)) + pngChunk("IDAT", "rubbish") +
                       pngChunk("IEND", ""),
       "cannot be decompressed"},
      {"no_idat", "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", pngHeader(6, 4, 16, 0)) + pngChunk("IEND", ""), "no IDAT"},
      {"tiff_int16", floatTiff(floats, 3, 2, true, 2, {{258, 16}, {339, 1}}), "16-bit integers"},
      {"tiff_compressed", floatTiff(floats, 3, 2, true, 2, {{259, 5}}), "compressed"},
      {"tiff_rgb", floatTiff(floats, 3, 2, false, 2, {{277, 3}}), "3 channels"},
      {"tiff_tiled", floatTiff(floats, 3, 2, true, 2, {{322, 16}}), "tiled"},
      {"tiff_cut", floatTiff(floats, 3, 2, true, 2).substr(0, 20), "truncated"},
      {"tiff_strip_short", floatTiff(floats, 3, 2, true, 2, {{257, 3}}), "strip"},
      {"tiff_zero", floatTiff(floats, 3, 2, true, 2, {{256, 0}}), "holds none"},
      {"tiff_huge", floatTiff(floats, 3, 2, true, 2, {{256, 70000}, {257, 70000}}), "over the"},
      {"bigtiff", std::string("II+\0\x08\0\0\0", 8), "BigTIFF"},
  };
}

INSTANTIATE_TEST_SUITE_P(Files, BadDepthImage, ::testing::ValuesIn(badImages()),
                         [](const ::testing::TestParamInfo<BadImage>& info) { return std::string(info.param.name); });

TEST(DepthImage, PathsThatAreNoImageFileAreRefused) {
  viewmatch::Cloud cloud;
  std::string why;
  const std::string dir = makeTempDir();
  EXPECT_FALSE(viewmatch::loadDepthImage(dir + "/missing.png", kCamera, 0.001, cloud, &why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
  EXPECT_FALSE(viewmatch::loadDepthImage(dir, kCamera, 0.001, cloud, &why));
  EXPECT_NE(why.find("directory"), std::string::npos) << why;
}

struct BadCamera {
  const char* name;
  viewmatch::CameraIntrinsics camera;
  double scale;
  const char* reason;
};

class BadIntrinsics : public ::testing::TestWithParam<BadCamera> {};

// From a file and from memory alike, for a 6 x 4 image.
TEST_P(BadIntrinsics, AreRefusedWithTheReason) {
  const std::vector<std::uint16_t> values = rampWithHoles(6, 4, 16);
  const std::string path = writeTemp("d.png", depthPng(values, 6, 4));
  viewmatch::Cloud from_file, from_buffer;
  std::string file_why, buffer_why;
  EXPECT_FALSE(viewmatch::loadDepthImage(path, GetParam().camera, GetParam().scale, from_file, &file_why));
  EXPECT_FALSE(
      viewmatch::depthToPoints(values.data(), 6, 4, GetParam().camera, GetParam().scale, from_buffer, &buffer_why));
  EXPECT_NE(file_why.find(GetParam().reason), std::string::npos) << file_why;
  EXPECT_EQ(buffer_why, file_why);
  EXPECT_TRUE(from_file.empty());
  EXPECT_TRUE(from_buffer.empty());
}

const double kNaNd = std::nan("");
INSTANTIATE_TEST_SUITE_P(
    Table, BadIntrinsics,
    ::testing::Values(BadCamera{"fx_nan", {kNaNd, 400, 3, 2}, 0.001, "fx is nan"},
                      BadCamera{"cy_inf", {500, 400, 3, HUGE_VAL}, 0.001, "cy is inf"},
                      BadCamera{"fx_zero", {0, 400, 3, 2}, 0.001, "fx is 0"},
                      BadCamera{"fy_negative", {500, -400, 3, 2}, 0.001, "fy is -400"},
                      BadCamera{"cx_far_right", {500, 400, 12.5, 2}, 0.001, "cx is 12.5, far outside"},
                      BadCamera{"cx_far_left", {500, 400, -6.5, 2}, 0.001, "cx is -6.5, far outside"},
                      BadCamera{"cy_far", {500, 400, 3, 320}, 0.001, "cy is 320, far outside"},
                      BadCamera{"scale_zero", {500, 400, 3, 2}, 0.0, "depth scale is 0"},
                      BadCamera{"scale_nan", {500, 400, 3, 2}, kNaNd, "depth scale is nan"},
                      BadCamera{"scale_huge", {500, 400, 3, 2}, 1e30, "beyond +/-1e18"},
                      BadCamera{"fx_tiny", {1e-300, 400, 3, 2}, 0.001, "beyond +/-1e18"}),
    [](const ::testing::TestParamInfo<BadCamera>& info) { return std::string(info.param.name); });

TEST(DepthImage, ThePrincipalPointMayLieOutsideTheImageByLessThanItsSize) {
  viewmatch::Cloud cloud;
  std::string why;
  const std::vector<std::uint16_t> values(24, 1000);
  for (const viewmatch::CameraIntrinsics& camera :
       {viewmatch::CameraIntrinsics{500, 400, -6, -4}, viewmatch::CameraIntrinsics{500, 400, 12, 8}})
    EXPECT_TRUE(viewmatch::depthToPoints(values.data(), 6, 4, camera, 0.001, cloud, &why)) << why;
}

TEST(DepthImage, NamesTakenForDepthImages) {
  for (const char* name : {"d.png", "a/b.PNG", "x.tif", "x.TIFF", "x.Tiff"})
    EXPECT_TRUE(viewmatch::isDepthImageName(name)) << name;
  for (const char* name : {"scene.pcd", "png", "x.png.pcd", "x.tiffs", "", "a.pn"})
    EXPECT_FALSE(viewmatch::isDepthImageName(name)) << name;
}

}  // namespace
