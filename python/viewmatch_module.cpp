// viewmatch._viewmatch: the library's Recognizer for Python, numpy arrays in
// and poses out. Everything a caller gives is checked and copied into the
// library's clouds while the interpreter lock is held; recognition itself runs
// without it, so that threads recognise scenes in parallel.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/common/io.h>

#include <viewmatch/robust/recognizer.h>
#include <viewmatch/viewmatch.h>

#include "io/depth_decoding.h"
#include "io/model_list.h"
#include "io/pcd_loading.h"
#include "robust/objects/prepared_file.h"

namespace py = pybind11;

namespace {

// The PCD reader refuses coordinates beyond this (the nearest-neighbour search
// breaks down there); arrays get the same rule.
constexpr double kMaxCoordinate = 1e18;

// Text from the library (names, paths, messages) as os.fsdecode gives it: a
// name in bytes that are not UTF-8 comes back as a str whose os.fsencode is
// those bytes, instead of failing to convert.
py::str text(const std::string& bytes) {
  // The size is passed, so a NUL byte inside the text does not cut it short. The call returns a
  // new reference, which reinterpret_steal below takes over without counting it a second time.
  PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  // A null result means Python has already set its own error; error_already_set picks that one up,
  // so nothing may call into Python between the two lines.
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// A str as os.fsencode makes it bytes (surrogate escapes back to the bytes
// they stand for).
std::string bytesOf(const py::handle& str) {
  // The reverse of text(): a name decoded there and encoded here gives back the same bytes, which
  // is how names in any encoding survive the round trip through Python. It needs a str; anything
  // else makes Python set a TypeError.
  PyObject* encoded = PyUnicode_EncodeFSDefault(str.ptr());
  if (!encoded) throw py::error_already_set();
  const py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  // The return converts py::bytes to std::string by copying with its length, so the result does
  // not depend on the Python object that is released here.
  return bytes;
}

// For exception types that have no pybind11 class taking raw bytes. The message goes through
// text(), so a file name that is not UTF-8 can still be part of it.
[[noreturn]] void raise(PyObject* type, const std::string& what) {
  // The temporary str lives to the end of this statement and PyErr_SetObject takes its own
  // reference, so nothing leaks or dangles. The interpreter lock must be held here.
  PyErr_SetObject(type, text(what).ptr());
  throw py::error_already_set();
}

// Marked noreturn like raise(), so callers can use it as the last statement of a branch without
// returning a value after it.
[[noreturn]] void raiseOSError(const std::string& what) { raise(PyExc_OSError, what); }

// warnings.warn, which raises when warnings are made errors.
void warn(const std::string& what) {
  py::module_::import("warnings").attr("warn")(text(what), py::handle(PyExc_UserWarning), 2);
}

// Writes a shape as Python prints a tuple, so errors read like numpy's: two dimensions give "(5,
// 3)", one gives "(5,)" with its trailing comma, and a scalar array gives "()".
std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) text += (d ? ", " : "") + std::to_string(a.shape(d));
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// Decides by type alone and does not touch the file system. Callers ask this before they look for
// arrays or sequences, because a str is itself iterable and would otherwise pass for a list of
// views.
bool isPath(const py::handle& value) {
  return py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__");
}

// A path's bytes as os.fsencode gives them: str (surrogate escapes too),
// bytes or os.PathLike, as the operating system takes any of them.
std::string pathOf(const py::handle& value, const std::string& what) {
  // os.fsencode also calls __fspath__ on a path object, so this can run the caller's Python code
  // and needs the interpreter lock. A value of another type raises Python's TypeError from there.
  const std::string path = py::bytes(py::module_::import("os").attr("fsencode")(value));
  if (path.empty()) throw py::value_error(what + ": the file name is empty");
  // The operating system's calls end a path at the first NUL, so "a\0b" would quietly open the
  // file "a"; it is refused instead.
  if (path.find('\0') != std::string::npos) throw py::value_error(what + ": the file name holds a NUL byte");
  return path;
}

// Any array-like as a float32 or float64 array of `columns` columns (or one
// row of them with `one_row_ok`); other dtypes are refused rather than
// guessed at (an int array is more often a mistake than a cloud).
py::array floatArray(const py::handle& value, const std::string& what) {
  // An existing array is borrowed without a copy; a nested list goes through numpy.asarray, where
  // Python floats become float64 and whole numbers an integer dtype that is refused below.
  py::array a = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value)
                                                 : py::array(py::module_::import("numpy").attr("asarray")(value));
  // Big-endian floats (">f4", ">f8", as a file read on another machine may
  // give them): the same values in this machine's order.
  const py::object dtype = a.attr("dtype");
  // The swap has to come before the dtype test below, which compares with this machine's own float
  // and double and would turn a big-endian array away on a little-endian machine.
  if (py::str(dtype.attr("kind")).cast<std::string>() == "f" && !dtype.attr("isnative").cast<bool>())
    a = py::array(a.attr("astype")(dtype.attr("newbyteorder")("=")));
  // Tests the dtype without converting. float16 or integer input therefore ends in the error and
  // is not cast.
  if (!py::isinstance<py::array_t<float>>(a) && !py::isinstance<py::array_t<double>>(a))
    throw py::value_error(what + ": expected float32 or float64 values, got dtype " +
                          py::str(a.dtype()).cast<std::string>());
  // The result may share memory with the caller's array, so users of it must read it while the
  // interpreter lock is held and must not write to it.
  return a;
}

// The rows of an (N, 3) array in double, read through its strides (any
// layout, read-only or not: nothing is written to it).
std::vector<double> xyzRows(const py::handle& value, const std::string& what) {
  // The output is flat: point i has its x, y and z at 3 * i, 3 * i + 1 and 3 * i + 2. Rows with
  // NaN or Inf stay in, so an index here is still the caller's row number, which error messages
  // and per-point viewpoints rely on.
  const py::array a = floatArray(value, what);
  // An array of shape (0, 3) passes here and gives an empty vector; refuseEmpty() reports that
  // case with its own message. After this test the loops can read three columns without checking
  // again.
  if (a.ndim() != 2 || a.shape(1) != 3)
    throw py::value_error(what + ": expected an (N, 3) array of points, got shape " + shapeText(a));
  std::vector<double> xyz;
  xyz.reserve(static_cast<std::size_t>(a.shape(0)) * 3);
  // The dtype is settled once, outside the loop, since unchecked access needs the exact element
  // type. Widening float to double is exact, so both branches hold the caller's values unchanged.
  if (py::isinstance<py::array_t<float>>(a)) {
    const auto r = a.unchecked<float, 2>();
    for (py::ssize_t i = 0; i < r.shape(0); ++i)
      for (py::ssize_t k = 0; k < 3; ++k) xyz.push_back(r(i, k));
  } else {
    const auto r = a.unchecked<double, 2>();
    for (py::ssize_t i = 0; i < r.shape(0); ++i)
      for (py::ssize_t k = 0; k < 3; ++k) xyz.push_back(r(i, k));
  }
  return xyz;
}

// Expects three readable doubles at p. This is the one test of whether a row counts as a point,
// shared by boundsCentre() and finiteCloud(), so that the centre is computed from the same points
// that are kept.
bool finiteRow(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Points with a coordinate that is not a finite number are dropped (as the
// PCD reader drops them); the rest must keep within the reader's range.
void checkRange(const std::vector<double>& xyz, const std::string& what) {
  // Goes through single coordinates, not rows, and passes over NaN and Inf because finiteCloud()
  // drops those points later. The message turns the coordinate index back into the caller's row:
  // xyz[7] belongs to point 7 / 3 = 2.
  for (std::size_t i = 0; i < xyz.size(); ++i)
    if (std::isfinite(xyz[i]) && std::abs(xyz[i]) > kMaxCoordinate) {
      std::ostringstream text;
      text << what << ": point " << i / 3 << " has a coordinate of " << xyz[i]
           << ": coordinates beyond +/-1e18 break the nearest-neighbour search";
      throw py::value_error(text.str());
    }
}

// Tells an array with no rows from one whose rows were all dropped, so the caller learns which it
// was. `finite` is the size of the cloud that finiteCloud() made from the same xyz, which must
// therefore be built first.
void refuseEmpty(const std::vector<double>& xyz, std::size_t finite, const std::string& what) {
  if (xyz.empty()) throw py::value_error(what + ": holds no point");
  if (finite == 0) throw py::value_error(what + ": holds no finite point (NaN and Inf points are dropped)");
}

// The centre of the finite points' bounds, as the PCD reader computes it.
Eigen::Vector3d boundsCentre(const std::vector<double>& xyz) {
  // Starting low at +infinity and high at -infinity makes the first finite point set both. If
  // there is none they stay crossed, which the test after the loop recognises.
  Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = Eigen::Vector3d::Constant(-HUGE_VAL);
  for (std::size_t i = 0; i < xyz.size(); i += 3)
    if (finiteRow(&xyz[i]))
      for (int s = 0; s < 3; ++s) low[s] = std::min(low[s], xyz[i + s]), high[s] = std::max(high[s], xyz[i + s]);
  // With no finite point the halves below would add up +infinity and -infinity to NaN. Zero is
  // returned instead, and the caller's refuseEmpty() then reports the empty cloud.
  if (!(low.array() <= high.array()).all()) return Eigen::Vector3d::Zero();
  // Halving before adding keeps the sum from overflowing for any pair of finite bounds. Bounds of
  // 10 and 14 give 5 + 7 = 12.
  return 0.5 * low + 0.5 * high;
}

// The finite points moved by -centre in double, then made floats.
viewmatch::Cloud::Ptr finiteCloud(const std::vector<double>& xyz, const Eigen::Vector3d& centre, std::size_t* first) {
  // `first`, which may be null, receives the caller's row number of the first kept point and is
  // left as it was when no point is kept. For rows (NaN, 0, 0), (1, 2, 3) it becomes 1.
  viewmatch::Cloud::Ptr cloud(new viewmatch::Cloud);
  for (std::size_t i = 0; i < xyz.size(); i += 3) {
    if (!finiteRow(&xyz[i])) continue;
    // Must stand before push_back: the cloud being empty is what marks this as the first kept
    // point.
    if (first && cloud->empty()) *first = i / 3;
    // The subtraction is done in double and the small difference is rounded to float. Near 5000000
    // a float steps by 0.5, so converting first would merge points 0.1 apart, while their offsets
    // from the centre keep that spacing.
    cloud->push_back(pcl::PointXYZ(static_cast<float>(xyz[i] - centre.x()), static_cast<float>(xyz[i + 1] - centre.y()),
                                   static_cast<float>(xyz[i + 2] - centre.z())));
  }
  return cloud;
}

// A viewpoint: (3,), or with `rows` (N, 3) with one per point (a model view
// file's layout), of which the first kept point's stands for the view.
Eigen::Vector3d viewpointOf(const py::handle& value, std::size_t rows, std::size_t first_kept, const std::string& what) {
  // Whole numbers are exact as floats: (0, 0, 0) is a viewpoint.
  py::object given = py::module_::import("numpy").attr("asarray")(value);
  // A viewpoint typed as (0, 0, 0) arrives as an integer array, which floatArray() would refuse.
  // Kinds "i" and "u" are converted first; others, such as bool, still meet that refusal.
  const std::string kind = py::str(given.attr("dtype").attr("kind"));
  if (kind == "i" || kind == "u") given = given.attr("astype")("float64");
  py::array a = floatArray(given, what + ": viewpoint");
  if (a.ndim() == 1 && a.shape(0) == 3) {
    // Reshaped to one row so that xyzRows() can do the reading for both dtypes and any stride.
    const std::vector<double> v = xyzRows(a.reshape({1, 3}), what + ": viewpoint");
    return Eigen::Vector3d(v[0], v[1], v[2]);
  }
  // A scene passes rows = 0, which shuts this branch, so it takes a single viewpoint and no (N, 3)
  // array. For a view the number of rows must equal that of the points as given, dropped ones
  // included.
  if (rows > 0 && a.ndim() == 2 && a.shape(1) == 3 && static_cast<std::size_t>(a.shape(0)) == rows) {
    // first_kept counts rows as the caller gave them, so it can index this array directly. If row
    // 0 was dropped and row 1 kept, the viewpoint is v[3], v[4], v[5].
    const std::vector<double> v = xyzRows(a, what + ": viewpoint");
    return Eigen::Vector3d(v[3 * first_kept], v[3 * first_kept + 1], v[3 * first_kept + 2]);
  }
  throw py::value_error(what + ": expected a viewpoint of shape (3,)" +
                        (rows > 0 ? " or (" + std::to_string(rows) + ", 3)" : std::string()) + ", got shape " +
                        shapeText(a));
}

// A scene as the library takes it: finite points near the origin (moved in
// double precision, so that a scan far from its frame's origin keeps the
// precision of its spacing), seen from the moved viewpoint.
struct SceneInput {
  // The points minus `centre`, as floats; its sensor_origin_ is moved by the same amount.
  viewmatch::Cloud::Ptr cloud;
  // What has to be added to a point or pose translation of the moved scene to return to the
  // caller's frame. It is kept in double, and resultsOf() adds it back.
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
};

// Copies everything out of the Python objects, so the result can be used after the interpreter
// lock is released. Its errors name the argument "points".
SceneInput sceneInput(const py::handle& points, const py::handle& viewpoint) {
  // An organised scene, (H, W, 3) as depth_to_points gives it, is its rows.
  py::object rows = py::reinterpret_borrow<py::object>(points);
  // Just numpy arrays are looked at for a third dimension. The rows come out in the order v * W +
  // u, and pixels without a measurement are NaN rows that finiteCloud() drops.
  if (py::isinstance<py::array>(points)) {
    const py::array a = py::reinterpret_borrow<py::array>(points);
    if (a.ndim() == 3 && a.shape(2) == 3) rows = a.attr("reshape")(-1, 3);
  }
  const std::vector<double> xyz = xyzRows(rows, "points");
  // Checked before the centre is computed, while coordinates and row numbers are still the
  // caller's, so the message shows the value the caller passed.
  checkRange(xyz, "points");
  SceneInput scene;
  scene.centre = boundsCentre(xyz);
  scene.cloud = finiteCloud(xyz, scene.centre, nullptr);
  refuseEmpty(xyz, scene.cloud->size(), "points");
  // The sensor must move with the points: the lines of sight depend on where the two stand
  // relative to each other. The zeros passed for rows and first_kept restrict the viewpoint to
  // shape (3,).
  const Eigen::Vector3d sensor = viewpointOf(viewpoint, 0, 0, "points") - scene.centre;
  // The fourth component is padding in PCL's homogeneous sensor origin and is set to 0.
  scene.cloud->sensor_origin_ = Eigen::Vector4f(static_cast<float>(sensor.x()), static_cast<float>(sensor.y()),
                                                static_cast<float>(sensor.z()), 0.0f);
  return scene;
}

// --- Objects ---------------------------------------------------------------

// One view as given: its points kept in double until the object's origin is
// known (views far from their frame's origin are moved near it, as the command
// line moves them), or read from a file.
struct ViewSource {
  // For a view from a file this is its path as well as its label: centreFarViews() opens the file
  // again by this name, so it must not be changed to something prettier.
  std::string name;
  // In the caller's rows, with the points that are not finite still in it. Being empty is what
  // tells centreFarViews() to read from the file, which holds because viewFromArrays() refuses an
  // empty array.
  std::vector<double> xyz;  // empty for a file
  // The form the library takes. Its points are replaced, and its viewpoint shifted, when the views
  // turn out to lie far from their origin.
  viewmatch::ModelView view;
};

ViewSource viewFromFile(const std::string& path) {
  ViewSource source;
  std::string why;
  // A view that cannot be read ends the whole construction with an OSError naming the file. That
  // differs from a view that is read but holds no finite point, which keepView() sets aside.
  if (!viewmatch::loadModelView(path, source.view, &why)) raiseOSError(path + ": " + why);
  source.name = path;
  return source;
}

ViewSource viewFromArrays(const py::handle& points, const py::handle& viewpoint, const std::string& what) {
  ViewSource source;
  source.name = what;
  source.xyz = xyzRows(points, what);
  checkRange(source.xyz, what);
  std::size_t first = 0;
  source.view.name = what;
  // Made with a zero centre for now, because the centre has to be common to all views of the
  // object and the others may not have been read yet. `first` gives the row whose viewpoint is
  // used below.
  source.view.points = finiteCloud(source.xyz, Eigen::Vector3d::Zero(), &first);
  // Must come before the viewpoint is read: with no point kept, `first` would still be 0 and would
  // not stand for a kept point. Unlike a file without finite points, an array without them is an
  // error.
  refuseEmpty(source.xyz, source.view.points->size(), what);
  // The number of rows as given, not the size of the cloud, since a per-point viewpoint array has
  // one row for each row passed in, dropped points included.
  source.view.viewpoint = viewpointOf(viewpoint, source.xyz.size() / 3, first, what).cast<float>();
  return source;
}

// Views far from their frame's origin (a part in a plant's coordinates) are
// moved by one common centre in double precision; near ones stay. The move.
Eigen::Vector3d centreFarViews(std::vector<ViewSource>& sources) {
  // One box around the points of all views together. Centring views one by one would shift them
  // against each other and destroy the object frame they may share.
  Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = Eigen::Vector3d::Constant(-HUGE_VAL);
  for (const ViewSource& source : sources)
    for (const pcl::PointXYZ& p : source.view.points->points) {
      const Eigen::Vector3d q = p.getVector3fMap().cast<double>();
      if (q.allFinite()) low = low.cwiseMin(q), high = high.cwiseMax(q);
    }
  // Holds when there are no views, or none with a finite point; low and high are then still
  // crossed, and nothing is moved.
  if (!(low.array() <= high.array()).all()) return Eigen::Vector3d::Zero();
  // Rounded to float and widened again, so that the centre is a value a float holds exactly. This
  // same value is subtracted from points and viewpoints and returned as the object's origin.
  const Eigen::Vector3d centre = (0.5 * (low + high)).cast<float>().cast<double>();
  // Within a thousand sizes of the origin a float keeps the spacing's digits.
  if (centre.cwiseAbs().maxCoeff() <= 1000 * (high - low).norm()) return Eigen::Vector3d::Zero();
  for (ViewSource& source : sources) {
    // The points already loaded are floats and have lost the digits that centring is meant to
    // keep, so subtracting from them would be too late. The file is read again with the shift
    // applied while loading.
    if (source.xyz.empty()) {
      pcl::PointCloud<pcl::PointWithViewpoint> moved;
      double shift[3] = {centre.x(), centre.y(), centre.z()};
      std::string why;
      if (!loadPcdFileCentred(source.name, moved, shift, &why, true)) raiseOSError(source.name + ": " + why);
      viewmatch::Cloud::Ptr points(new viewmatch::Cloud);
      pcl::copyPointCloud(moved, *points);
      source.view.points = points;
    } else {
      // Starts again from the doubles kept in xyz for the same reason; the earlier cloud, made
      // with a zero centre, is dropped.
      source.view.points = finiteCloud(source.xyz, centre, nullptr);
    }
    // The viewpoint gets the same move as the points, whichever branch supplied them. Normals are
    // turned toward it, so leaving it behind would change their side.
    source.view.viewpoint = (source.view.viewpoint.cast<double>() - centre).cast<float>();
  }
  // Becomes ObjectViews::origin. A point q of a moved view is centre + q in the object's frame,
  // which is how the library reports poses for the frame the caller gave.
  return centre;
}

// True for a regular file, also through a symbolic link since stat follows those, with the ending
// in any letter case. A folder named "views.pcd" is not one and goes on to be read as a folder.
bool isPcdFileName(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || path.size() < 4) return false;
  std::string ending = path.substr(path.size() - 4);
  // tolower takes the value of an unsigned char or EOF; a byte above 127 passed as a plain
  // negative char would be undefined behaviour, and path names may hold such bytes.
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending == ".pcd";
}

// Read views without a finite point are set aside with a warning, as the
// command line sets them aside with a note.
void keepView(ViewSource&& source, std::vector<ViewSource>& kept) {
  // One finite point is enough to keep the view. When there is none, the source is left out of
  // `kept`, and the object may end up with no view, which objectsFrom() tests after reading
  // everything.
  for (const pcl::PointXYZ& p : source.view.points->points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
      kept.push_back(std::move(source));
      return;
    }
  // If the caller has turned warnings into errors, this throws and the construction stops here
  // instead of going on without the view.
  warn(source.name + ": set aside: holds no finite point");
}

// An object while its views are being collected. It keeps the ViewSource form, since the common
// centre can be worked out just when the last view is in.
struct NamedViews {
  std::string name;
  std::vector<ViewSource> views;
};

// A path as --models takes it: a PCD file (one view), a folder of views, a
// list file, or a folder of object folders (one object each, "name/folder").
void objectsFromPath(const std::string& name, const std::string& path, std::vector<NamedViews>& objects) {
  // Asked first, so that a file written by save() gets the hint to use load() and not a complaint
  // from the view readers about its contents.
  if (viewmatch::looksLikePreparedObjects(path))
    throw py::value_error(name + ": " + path +
                          " holds prepared objects, which keep the names they were saved with: use "
                          "viewmatch.Recognizer.load");
  if (isPcdFileName(path)) {
    // The object is added before its view is read, because keepView() fills the list inside it. If
    // that view is set aside, the object stays with an empty list, and objectsFrom() raises for
    // it.
    objects.push_back({name, {}});
    keepView(viewFromFile(path), objects.back().views);
    return;
  }
  std::string why;
  std::vector<std::string> files, skipped, folders;
  // Covers both a folder of views and a list file. A false result is not yet an error: the path
  // may still be a folder of object folders, so `why` is kept for the message below.
  if (listModelViews(path, files, &why, &skipped)) {
    for (const std::string& entry : skipped)
      warn(path + ": skipped " + entry);
    objects.push_back({name, {}});
    for (const std::string& file : files) keepView(viewFromFile(file), objects.back().views);
    return;
  }
  // When this also fails, the reason shown is the one listModelViews() gave for the path, because
  // listObjectFolders() gives none.
  if (!listObjectFolders(path, folders)) raiseOSError(path + ": " + why);
  for (const std::string& folder : folders) {
    if (!listModelViews(folder, files, &why, &skipped)) raiseOSError(folder + ": " + why);
    // The given name becomes a prefix: objects={"parts": "catalogue"} with folders nut and bolt
    // yields "parts/nut" and "parts/bolt", so one entry of the mapping can add several objects.
    objects.push_back({name + "/" + modelSetName(folder), {}});
    for (const std::string& file : files) keepView(viewFromFile(file), objects.back().views);
  }
}

// Works in two passes: first all views of all objects are gathered, then each object is checked,
// centred and converted. Objects keep the order of the mapping, and the view numbers in results
// are counted in that order.
std::vector<viewmatch::ObjectViews> objectsFrom(const py::handle& given) {
  // Duck-typed, so any mapping with items() is accepted, not just a dict. A list of views passed
  // directly is refused with the type's name.
  if (!py::hasattr(given, "items"))
    throw py::value_error("objects: expected a mapping of object names to views, got " +
                          py::str(py::type::of(given).attr("__name__")).cast<std::string>());
  std::vector<NamedViews> named;
  for (const py::handle item : given.attr("items")()) {
    const py::tuple pair(py::reinterpret_borrow<py::object>(item));
    if (pair.size() != 2 || !py::isinstance<py::str>(pair[0])) throw py::value_error("objects: names must be str");
    const std::string name = bytesOf(pair[0]);
    const py::handle views = pair[1];
    // Must come before the iteration test below, since a str can be iterated and would be taken
    // for a list of one-letter views.
    if (isPath(views)) {
      objectsFromPath(name, pathOf(views, name), named);
      continue;
    }
    // An array can be iterated too, but its items would be rows of numbers and not views. Refusing
    // it here gives a message about the object instead of one about its first row.
    if (py::isinstance<py::array>(views) || !py::hasattr(views, "__iter__"))
      throw py::value_error(name + ": expected a path or a list of views ((points, viewpoint) pairs or paths)");
    named.push_back({name, {}});
    std::size_t index = 0;
    for (const py::handle view : views) {
      // Views given as arrays have no file name, so this label, such as "bunny view 0", serves as
      // the view's name in results and messages. The index moves on for views that are set aside
      // too, so it matches the position in the caller's list.
      const std::string what = name + " view " + std::to_string(index++);
      if (isPath(view)) {
        keepView(viewFromFile(pathOf(view, what)), named.back().views);
      } else if ((py::isinstance<py::tuple>(view) || py::isinstance<py::list>(view)) && py::len(view) == 2) {
        const py::sequence pair_of = py::reinterpret_borrow<py::sequence>(view);
        // Goes straight into the list without keepView(), as viewFromArrays() has already raised
        // if no point is finite.
        named.back().views.push_back(viewFromArrays(pair_of[0], pair_of[1], what));
      } else {
        throw py::value_error(what + ": expected a (points, viewpoint) pair or a path");
      }
    }
  }
  std::vector<viewmatch::ObjectViews> objects;
  for (NamedViews& object : named) {
    // Reached when views read from files were all set aside with warnings. The library is not
    // asked to prepare an object without views.
    if (object.views.empty()) throw py::value_error(object.name + ": no model view holds a finite point");
    viewmatch::ObjectViews views;
    views.name = object.name;
    // Has to run before the views are copied on the next line, because it replaces their points
    // and viewpoints; copies made earlier would keep the old position while `origin` said they had
    // moved.
    views.origin = centreFarViews(object.views);
    for (const ViewSource& source : object.views) views.views.push_back(source.view);
    objects.push_back(views);
  }
  return objects;
}

// --- Options ---------------------------------------------------------------

constexpr long long kMaxSeed = 1000000;

// Used just for the text of the unknown-option error. The names accepted are those compared in
// optionsFrom(), so an option added there needs adding here too.
const char* const kOptionNames =
    "model_ss, scene_ss, descr_rad, rf_rad, cg_size, cg_thresh, min_score, min_views, r, seed, search_views, voted_poses, "
    "level_ratio, workspace";

double numberOf(const std::string& key, const py::handle& value) {
  // In Python bool is a subclass of int, so it is tested first; otherwise min_views=True would be
  // read as 1. The __float__ test lets numpy scalars such as numpy.float32 through.
  if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                                            py::hasattr(value, "__float__")))
    throw py::value_error(key + ": expected a number, got " +
                          py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  return value.cast<double>();
}

double lengthOf(const std::string& key, const py::handle& value) {
  // 0 is how RecognizerOptions marks a length to derive. It can be reached through None alone, as
  // a given 0 is refused below.
  if (value.is_none()) return 0;  // derived from the views
  const double v = numberOf(key, value);
  // Written as a negation so that NaN, for which every comparison is false, is refused together
  // with 0 and negative values.
  if (!(v > 0) || !std::isfinite(v)) throw py::value_error(key + ": expected a positive finite length (None: derived)");
  return v;
}

// ((xmin, ymin, zmin), (xmax, ymax, zmax)): two sequences of three numbers
// (tuples, lists, a (2, 3) array). The library refuses a box that is none.
viewmatch::Workspace workspaceOf(const std::string& key, const py::handle& value) {
  // Checks one level of the nesting for its length; it is used for the pair of corners and then
  // for each corner. Strings are sequences in Python and are turned away by name. The error shows
  // the whole value, not the part that failed.
  const auto items = [&key, &value](const py::handle& given, std::size_t count) {
    if (!py::isinstance<py::sequence>(given) || py::isinstance<py::str>(given) || py::isinstance<py::bytes>(given) ||
        py::len(given) != count)
      throw py::value_error(key + ": expected ((xmin, ymin, zmin), (xmax, ymax, zmax)), got " +
                            py::repr(value).cast<std::string>());
    return py::reinterpret_borrow<py::sequence>(given);
  };
  const py::sequence corners = items(value, 2);
  viewmatch::Workspace box;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Coordinates pass through numberOf(), so a bool or a str inside a corner is refused. Whether
    // min lies below max is not looked at here.
    box.min[static_cast<Eigen::Index>(axis)] = numberOf(key, items(corners[0], 3)[axis]);
    box.max[static_cast<Eigen::Index>(axis)] = numberOf(key, items(corners[1], 3)[axis]);
  }
  return box;
}

viewmatch::RecognizerOptions optionsFrom(const py::kwargs& given) {
  // Starts from the library's defaults and changes what is given, so an option left out has the
  // same meaning here as in C++.
  viewmatch::RecognizerOptions o;
  for (const auto& item : given) {
    const std::string key = bytesOf(py::str(item.first));
    const py::handle value = item.second;
    if (key == "model_ss") {
      o.leaf = lengthOf(key, value);
    } else if (key == "scene_ss") {
      o.scene_keypoint_spacing = lengthOf(key, value);
    } else if (key == "descr_rad") {
      o.descriptor_radius = lengthOf(key, value);
    } else if (key == "rf_rad") {
      o.normal_radius = lengthOf(key, value);
    } else if (key == "cg_size") {
      o.pair_tolerance = lengthOf(key, value);
    } else if (key == "cg_thresh") {
      // None leaves min_matches at 0, which means derived; `continue` goes on to the next option.
      if (value.is_none()) continue;
      const double v = numberOf(key, value);
      // The upper limit comes before the conversion below because casting a double beyond int's
      // range is undefined behaviour. NaN fails the first comparison and is refused.
      if (!(v >= 0) || !(v <= INT_MAX)) throw py::value_error(key + ": expected a count from 0 to " + std::to_string(INT_MAX));
      // Cuts off the fraction and raises the result to 3, the least number of matches that fixes a
      // pose: 7.9 becomes 7, and 0, 1 or 2 become 3. A given 0 thus means 3, while None means
      // derived.
      o.min_matches = std::max(3, static_cast<int>(v));
    } else if (key == "min_score") {
      const double v = numberOf(key, value);
      if (!(v >= 0 && v <= 1)) throw py::value_error(key + ": expected a number from 0 to 1");
      o.min_score = v;
    } else if (key == "min_views") {
      const double v = numberOf(key, value);
      // Comparing with floor accepts a whole number held in a float, such as 2.0, and refuses 2.5
      // instead of cutting it down. The range is tested first, so the cast to int fits.
      if (!(v >= 1 && v <= 1e6) || v != std::floor(v))
        throw py::value_error(key + ": expected a whole number from 1 to 1000000");
      o.min_views = static_cast<int>(v);
    } else if (key == "r") {
      // Insists on a real bool. r=1 would more likely be a length or a radius put in the wrong
      // place, and it would change the meaning of all the lengths.
      if (!py::isinstance<py::bool_>(value)) throw py::value_error(key + ": expected True or False");
      o.lengths_in_spacings = value.cast<bool>();
    } else if (key == "seed") {
      // The command line's range: a seed given to one is given to the other.
      const std::string range = key + ": expected an int from 0 to " + std::to_string(kMaxSeed);
      // Stricter than numberOf(): a float such as 42.0 is refused here, so a seed is not rounded
      // on its way through a double.
      if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::value_error(range + ", got " + py::str(py::type::of(value).attr("__name__")).cast<std::string>());
      int overflow = 0;
      // A Python int has no size limit. One too large for long long sets `overflow` and raises no
      // Python error, so the range message below answers it as it does any other value outside the
      // range.
      const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
      // -1 is both the error result and a possible value, so the pending Python error decides. A
      // plain -1 has none and falls through to the range check.
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow != 0 || v < 0 || v > kMaxSeed)
        throw py::value_error(range + ", got " + py::str(value).cast<std::string>());
      o.seed = static_cast<unsigned>(v);
    } else if (key == "search_views" || key == "voted_poses") {
      // Unlike min_views these start at 0, which has a meaning of its own for both: all views
      // search, or no voting.
      const double v = numberOf(key, value);
      if (!(v >= 0 && v <= 1e6) || v != std::floor(v))
        throw py::value_error(key + ": expected a whole number from 0 to 1000000");
      (key == "search_views" ? o.search_views : o.voted_poses) = static_cast<int>(v);
    } else if (key == "level_ratio") {
      const double v = numberOf(key, value);
      if (!(v >= 1 && v <= 4)) throw py::value_error(key + ": expected a number from 1 to 4");
      o.level_ratio = v;
    } else if (key == "workspace") {
      // None counts as not given, so a caller can pass workspace=None through without a special
      // case.
      o.use_workspace = !value.is_none();
      if (o.use_workspace) o.workspace = workspaceOf(key, value);
    } else {
      throw py::value_error("unknown option '" + key + "' (the options: " + kOptionNames + ")");
    }
  }
  return o;
}

// --- Results ---------------------------------------------------------------

struct PyInstance {
  // Counted through all objects, already with the offset added by resultsOf().
  int view = -1;
  std::string view_name;
  py::object T_scene_model;
  double score = 0, fitness = 0, rms = 0;
  bool from_object = false;
};

// What Python sees as FoundObject. It holds numpy arrays and a dict by reference, so creating,
// copying and destroying one must happen with the interpreter lock held.
struct PyFoundObject {
  std::string name;
  // `position` is the translation of T_scene_model, and `centre` is what the library calls
  // FoundObject::position; the two names cross over in resultsOf().
  py::object T_scene_model, position, centre, quaternion;
  double score = 0;
  int best_view = -1;
  // `views` and `found_by` hold the same numbers. They are separate because the dictionary from
  // objectEntry() gives the list under "views" and just its length under "found_by".
  std::vector<int> views, found_by, reported_by;
  int votes = 0;  // point-pair votes of its pose (0: voting did not find it)
  std::vector<PyInstance> instances;
  py::dict checks;  // what the score weighed, as the JSON document's "checks"
};

// An object's "checks" as the command line's JSON document gives them.
py::dict checksOf(const viewmatch::ObjectEvidence& e) {
  // The facing points the sensor could judge: occluded ones are left out, and normals_agree is not
  // added because those points are already counted as explained.
  const int seen = e.explained + e.seen_through + e.unexplained;
  py::dict d;
  d["facing"] = e.facing;
  d["explained"] = e.explained;
  d["normals_agree"] = e.normals_agree;
  d["seen_through"] = e.seen_through;
  d["occluded"] = e.occluded;
  // With 90 explained, 5 seen through and 5 unexplained this is 90 / 100 = 0.9, however many are
  // occluded. When all facing points are hidden, `seen` is 0 and the share is given as 0 instead
  // of dividing by it.
  d["visible_fit"] = seen > 0 ? static_cast<double>(e.explained) / seen : 0.0;
  d["constraint"] = e.constraint;
  d["non_planar_facing"] = e.non_planar_facing;
  d["non_planar_explained"] = e.non_planar_explained;
  d["outline"] = e.outline;
  d["outline_continued"] = e.outline_continued;
  return d;
}

// A pose of the moved scene in the caller's frame, in double.
py::array poseArray(const viewmatch::Pose& pose, const Eigen::Vector3d& centre) {
  py::array_t<double> out({4, 4});
  auto m = out.mutable_unchecked<2>();
  // The library's float matrix is widened first, so that the centre is added in double below;
  // adding it in float would lose the digits the move was made to keep.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = static_cast<double>(pose(r, c));
  // For a moved scene p - centre = R * m + t, hence p = R * m + (t + centre). The rotation and the
  // bottom row stay as they are.
  for (int r = 0; r < 3; ++r) m(r, 3) += centre[r];
  return out;
}

py::array_t<double> vector3(const Eigen::Vector3d& v) {
  py::array_t<double> out(3);
  for (int s = 0; s < 3; ++s) out.mutable_at(s) = v[s];
  return out;
}

// The rotation as the JSON document gives it: a unit quaternion (x, y, z, w)
// with w >= 0, so that equal poses read equal (q and -q are one rotation).
// Moving the scene changes only the translation: the pose's rotation is the
// library's, as the command line's is.
py::array_t<double> quaternionOf(const viewmatch::Pose& pose) {
  const Eigen::Matrix4d p = pose.cast<double>();
  Eigen::Quaterniond q(Eigen::Matrix3d(p.block<3, 3>(0, 0)));
  // Rounding to float leaves the rotation slightly off orthonormal, so the quaternion taken from
  // it may not have length 1.
  q.normalize();
  // Negating all four components keeps the rotation. A w of -0.5 becomes 0.5 and x, y and z change
  // sign with it.
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  py::array_t<double> out(4);
  for (int k = 0; k < 4; ++k) out.mutable_at(k) = q.coeffs()[k];  // Eigen keeps them x, y, z, w
  return out;
}

// The object's entry of the command line's JSON document, key for key. Its
// poses are stored as float32 there (T_scene_model and position): the same
// rounding here, so that a result gathered from Python compares equal to the
// document; the attributes keep the double translation.
py::dict objectEntry(const PyFoundObject& o) {
  // The accessor reads the memory of the array without owning it; the array itself is kept alive
  // by `o`. The four by four shape is ensured by poseArray() and, for an unpickled object, by
  // arrayOfShape().
  const auto T = o.T_scene_model.cast<py::array_t<double>>().unchecked<2>();
  py::list rows, position;
  for (py::ssize_t r = 0; r < 4; ++r) {
    py::list row;
    // The round trip through float is what matches the document: 0.1 becomes 0.10000000149011612.
    // The score and the quaternion are not rounded this way.
    for (py::ssize_t c = 0; c < 4; ++c) row.append(static_cast<double>(static_cast<float>(T(r, c))));
    rows.append(row);
  }
  for (py::ssize_t r = 0; r < 3; ++r) position.append(static_cast<double>(static_cast<float>(T(r, 3))));
  py::dict entry;
  entry["name"] = text(o.name);
  entry["score"] = o.score;
  entry["best_view"] = o.best_view;
  entry["views"] = py::cast(o.views);
  entry["found_by"] = o.found_by.size();  // a count in the document: its views are `views`
  entry["reported_by"] = py::cast(o.reported_by);
  entry["votes"] = o.votes;
  entry["T_scene_model"] = rows;
  entry["position"] = position;
  entry["quaternion"] = o.quaternion.attr("tolist")();
  // A shallow copy, enough because the values are plain numbers. Changing the returned dictionary
  // then leaves the object's own `checks` alone.
  entry["checks"] = o.checks.attr("copy")();
  return entry;
}

// The library numbers each object's views from 0; the command line counts
// them through all objects in the recognizer's order, and so does Python, so
// that view 45 is one view wherever it is printed or stored.
std::vector<int> firstViews(const viewmatch::Recognition& found) {
  // A running sum of the view counts. With objects of 41 and 10 views the result is 0 and 41, so
  // the second object's view 4 is number 45.
  std::vector<int> first;
  int count = 0;
  for (const viewmatch::ObjectReport& report : found.reports) {
    first.push_back(count);
    count += static_cast<int>(report.views.size());
  }
  return first;
}

py::list resultsOf(const viewmatch::Recognition& found, const Eigen::Vector3d& centre) {
  const std::vector<int> first = firstViews(found);
  // An object index outside the reports, such as the -1 it starts with, gives offset 0 instead of
  // reading beyond the vector.
  const auto offsetOf = [&first](int object) {
    return object >= 0 && static_cast<std::size_t>(object) < first.size() ? first[static_cast<std::size_t>(object)] : 0;
  };
  // Given its full size at once, in the order of found.objects. The second loop uses
  // ViewInstance::object as an index into it, so the order must not change before that loop is
  // done.
  std::vector<PyFoundObject> objects(found.objects.size());
  for (std::size_t k = 0; k < found.objects.size(); ++k) {
    const viewmatch::FoundObject& object = found.objects[k];
    const int offset = offsetOf(object.object);
    // Takes the list by value, so the numbers in `found` keep counting from 0 within their object.
    const auto counted = [offset](std::vector<int> views) {
      for (int& v : views) v += offset;
      return views;
    };
    PyFoundObject& out = objects[k];
    out.name = object.name;
    out.T_scene_model = poseArray(object.T_scene_model, centre);
    // Where the origin of the object's frame lands. The library's own `position` goes into
    // `centre` on the next line and is a different point unless the frame's origin is at the
    // object's centre.
    out.position = vector3(object.T_scene_model.block<3, 1>(0, 3).cast<double>() + centre);
    out.centre = vector3(object.position.cast<double>() + centre);
    out.quaternion = quaternionOf(object.T_scene_model);
    out.score = object.score;
    out.best_view = object.best_view + offset;
    out.views = out.found_by = counted(object.found_by);
    out.reported_by = counted(object.reported_by);
    out.votes = object.votes;
    out.checks = checksOf(object.evidence);
  }
  // A second pass, since instances are filed under views in the reports and here they are
  // collected under the object they belong to. They come out in view order, and within a view in
  // the library's order.
  for (std::size_t r = 0; r < found.reports.size(); ++r) {
    const viewmatch::ObjectReport& report = found.reports[r];
    for (std::size_t v = 0; v < report.views.size(); ++v)
      for (const viewmatch::ViewInstance& instance : report.views[v].instances) {
        // An instance whose index points to no found object is left out. The test also protects
        // the vector access at the end of the loop body.
        if (instance.object < 0 || static_cast<std::size_t>(instance.object) >= objects.size()) continue;
        PyInstance out;
        // Uses the offset of the report the view sits in, which gives the same numbering as
        // found_by and reported_by.
        out.view = first[r] + static_cast<int>(v);
        out.view_name = report.views[v].name;
        out.T_scene_model = poseArray(instance.T_scene_model, centre);
        out.score = instance.score;
        out.fitness = instance.fitness;
        out.rms = instance.rms;
        out.from_object = instance.from_object;
        objects[static_cast<std::size_t>(instance.object)].instances.push_back(out);
      }
  }
  py::list list;
  // Each element is moved into its Python object, which spares copying the instance lists;
  // `objects` must not be used afterwards.
  for (PyFoundObject& object : objects) list.append(py::cast(std::move(object)));
  return list;
}

// Pickling: a result sent to another process (multiprocessing, Dask) or
// stored. Names go as bytes, so that a name that is not UTF-8 comes back the
// same.
py::tuple stateOf(const PyInstance& i) {
  // instanceFrom() reads these items by position, so order and number have to change in both
  // functions together, along with kInstanceState.
  return py::make_tuple(i.view, py::bytes(i.view_name), i.T_scene_model, i.score, i.fitness, i.rms, i.from_object);
}

// The lengths of the tuples that the two stateOf() functions make. A tuple of another length, as
// from a pickle with a different layout, is refused before any item is read.
constexpr std::size_t kInstanceState = 7, kFoundObjectState = 13;

void checkState(const py::tuple& state, std::size_t size, const char* what) {
  if (state.size() != size)
    throw py::value_error(std::string(what) + ".__setstate__: expected a tuple of " + std::to_string(size) +
                          " items (as __getstate__ gives), got " + std::to_string(state.size()));
}

// A float64 array of the given shape, as the results hold them.
py::array arrayOfShape(const py::handle& value, const std::vector<py::ssize_t>& shape, const std::string& what) {
  // Converts other dtypes and layouts to contiguous double, so the reading code can rely on that.
  // ensure() gives an empty object on failure and clears Python's error, which is why the next
  // line raises one.
  const py::array a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!a) throw py::value_error(what + ": expected a float64 array");
  // Number of dimensions and every extent must match. The message knows two forms, a single
  // dimension or (4, 4), which are the ones asked for by the callers here.
  if (std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()) != shape)
    throw py::value_error(what + ": expected shape " + (shape.size() == 1 ? "(" + std::to_string(shape[0]) + ",)" : "(4, 4)") +
                          ", got " + shapeText(a));
  return a;
}

PyInstance instanceFrom(const py::tuple& state) {
  checkState(state, kInstanceState, "Instance");
  PyInstance i;
  i.view = state[0].cast<int>();
  // The name was stored as bytes, and the cast to std::string takes those as they are, without
  // decoding.
  i.view_name = state[1].cast<std::string>();
  i.T_scene_model = arrayOfShape(state[2], {4, 4}, "Instance.T_scene_model");
  i.score = state[3].cast<double>();
  i.fitness = state[4].cast<double>();
  i.rms = state[5].cast<double>();
  i.from_object = state[6].cast<bool>();
  return i;
}

py::tuple stateOf(const PyFoundObject& o) {
  py::list instances;
  // Instances are stored as plain tuples inside the object's tuple, not as pickled Instance
  // objects, and foundObjectFrom() rebuilds them with instanceFrom().
  for (const PyInstance& i : o.instances) instances.append(stateOf(i));
  // The positions here are the indices in foundObjectFrom(): the instances are item 10, checks 11
  // and votes 12.
  return py::make_tuple(py::bytes(o.name), o.T_scene_model, o.position, o.centre, o.quaternion, o.score, o.best_view,
                        o.views, o.found_by, o.reported_by, instances, o.checks, o.votes);
}

PyFoundObject foundObjectFrom(const py::tuple& state) {
  checkState(state, kFoundObjectState, "FoundObject");
  PyFoundObject o;
  o.name = state[0].cast<std::string>();
  o.T_scene_model = arrayOfShape(state[1], {4, 4}, "FoundObject.T_scene_model");
  o.position = arrayOfShape(state[2], {3}, "FoundObject.position");
  o.centre = arrayOfShape(state[3], {3}, "FoundObject.centre");
  o.quaternion = arrayOfShape(state[4], {4}, "FoundObject.quaternion");
  o.score = state[5].cast<double>();
  o.best_view = state[6].cast<int>();
  o.views = state[7].cast<std::vector<int>>();
  o.found_by = state[8].cast<std::vector<int>>();
  o.reported_by = state[9].cast<std::vector<int>>();
  // Each item goes through the same length and shape checks as an Instance pickled alone, so a bad
  // one raises ValueError and no half-filled object comes out.
  for (const py::handle i : state[10].cast<py::list>()) o.instances.push_back(instanceFrom(i.cast<py::tuple>()));
  o.checks = state[11].cast<py::dict>();
  o.votes = state[12].cast<int>();
  return o;
}

py::tuple readPcd(const std::string& path) {
  viewmatch::Cloud cloud;
  std::string why;
  if (!viewmatch::loadScene(path, cloud, &why)) raiseOSError(path + ": " + why);
  // The sensor position from the file's header. It stands unless the file has a viewpoint for each
  // point, found by the scan below.
  Eigen::Vector3d viewpoint = cloud.sensor_origin_.head<3>().cast<double>();
  // A model view's sensor position is stored with its points: the first
  // point's stands for the view, as the command line reads views.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool per_point = false;
  // Reads header lines up to DATA and stops there, because what follows may be binary. Spaces are
  // put round the FIELDS line so that vp_x must match as a whole word: "FIELDS x y z vp_x vp_y
  // vp_z" does, a field called my_vp_x does not.
  while (std::getline(in, line) && line.compare(0, 4, "DATA") != 0)
    if (line.compare(0, 6, "FIELDS") == 0) per_point = (" " + line + " ").find(" vp_x ") != std::string::npos;
  if (per_point) {
    viewmatch::ModelView view;
    // The file is read a second time as a model view, and just the viewpoint is taken from it; the
    // points returned are still those of loadScene().
    if (!viewmatch::loadModelView(path, view, &why)) raiseOSError(path + ": " + why);
    viewpoint = view.viewpoint.cast<double>();
  }
  // A fresh array that Python owns. The points are copied out one by one because PCL pads each to
  // four floats, so the cloud's memory has no (N, 3) layout.
  py::array_t<float> points({static_cast<py::ssize_t>(cloud.size()), static_cast<py::ssize_t>(3)});
  auto m = points.mutable_unchecked<2>();
  for (std::size_t i = 0; i < cloud.size(); ++i)
    for (int s = 0; s < 3; ++s) m(static_cast<py::ssize_t>(i), s) = cloud[i].data[s];
  py::array_t<double> vp(3);
  for (int s = 0; s < 3; ++s) vp.mutable_at(s) = viewpoint[s];
  return py::make_tuple(points, vp);
}

// A depth image, a file or a 2-D uint16 or float32 array, back-projected into
// an (H, W, 3) float32 array: a file that cannot be read raises OSError, the
// caller's values (array, intrinsics, scale) ValueError.
py::array depthToPoints(const py::object& image, double fx, double fy, double cx, double cy, double depth_scale) {
  const viewmatch::CameraIntrinsics camera{fx, fy, cx, cy};
  viewmatch::Cloud cloud;
  std::string why;
  bool done = false;
  if (isPath(image)) {
    // Worked out before the lock is released, since it calls into Python.
    const std::string path = pathOf(image, "image");
    depth_reading::DepthPixels pixels;
    {
      py::gil_scoped_release unlocked;
      // Reading and back-projecting are separate steps here so that the error types can differ: a
      // failure in this one is the file's and raises OSError, while a failure of the next is about
      // the camera values and raises ValueError.
      done = depth_reading::readDepthFile(path, pixels, &why);
    }
    if (!done) raiseOSError(path + ": " + why);
    {
      py::gil_scoped_release unlocked;
      // `floats` says which of the two pixel buffers the reader filled; the overloads for float
      // and 16-bit values differ in what they count as no measurement.
      done = pixels.floats ? viewmatch::depthToPoints(pixels.reals.data(), pixels.width, pixels.height, camera,
                                                      depth_scale, cloud, &why)
                           : viewmatch::depthToPoints(pixels.integers.data(), pixels.width, pixels.height, camera,
                                                      depth_scale, cloud, &why);
    }
    if (!done) throw py::value_error(path + ": " + why);
  } else {
    const py::module_ numpy = py::module_::import("numpy");
    py::array a = py::isinstance<py::array>(image) ? py::reinterpret_borrow<py::array>(image)
                                                   : py::array(numpy.attr("asarray")(image));
    const py::object dtype = a.attr("dtype");
    // Kind and item size are compared without regard to byte order, so a big-endian uint16 image
    // passes here and is converted further down.
    const std::string kind = py::str(dtype.attr("kind")), size = py::str(dtype.attr("itemsize"));
    // Other integer or float kinds are refused rather than guessed at: a
    // float64 or int32 image's unit is anybody's guess.
    if (!((kind == "u" && size == "2") || (kind == "f" && size == "4")))
      throw py::value_error("image: expected uint16 or float32 depth values, got dtype " +
                            py::str(a.dtype()).cast<std::string>());
    if (a.ndim() != 2) throw py::value_error("image: expected a 2-D (H, W) depth image, got shape " + shapeText(a));
    // One contiguous copy in this machine's byte order, whatever the strides.
    a = py::array(numpy.attr("ascontiguousarray")(a, dtype.attr("newbyteorder")("=")));
    const std::size_t height = static_cast<std::size_t>(a.shape(0)), width = static_cast<std::size_t>(a.shape(1));
    // The pointer belongs to `a`, which has to stay alive and unassigned until the back-projection
    // is over.
    const void* data = a.data();
    {
      // No Python object may be touched in this block; it works from the raw pointer, the sizes
      // and `kind`, all taken out beforehand.
      py::gil_scoped_release unlocked;
      done = kind == "u" ? viewmatch::depthToPoints(static_cast<const std::uint16_t*>(data), width, height, camera,
                                                    depth_scale, cloud, &why)
                         : viewmatch::depthToPoints(static_cast<const float*>(data), width, height, camera,
                                                    depth_scale, cloud, &why);
    }
    if (!done) throw py::value_error("image: " + why);
  }
  // Shaped from the cloud, whose grid is that of the image, so row v and column u of the result
  // are the pixel (u, v).
  py::array_t<float> points({static_cast<py::ssize_t>(cloud.height), static_cast<py::ssize_t>(cloud.width),
                             static_cast<py::ssize_t>(3)});
  auto m = points.mutable_unchecked<3>();
  // The cloud is stored row by row: in an image 640 wide, pixel u = 5, v = 2 is point 2 * 640 + 5
  // = 1285. Points without a measurement are copied as the NaN they hold.
  for (std::size_t v = 0; v < cloud.height; ++v)
    for (std::size_t u = 0; u < cloud.width; ++u)
      for (int s = 0; s < 3; ++s)
        m(static_cast<py::ssize_t>(v), static_cast<py::ssize_t>(u), s) = cloud[v * cloud.width + u].data[s];
  return points;
}

// The prefix is the view's name if the note concerns one view, otherwise the object's. Must be
// called with the interpreter lock held.
void warnNotes(const viewmatch::Recognizer& recognizer) {
  for (const viewmatch::PreparationNote& note : recognizer.notes())
    warn((note.view.empty() ? note.object : note.view) + ": " + note.text);
}

// The defaults quoted in this text repeat the initialisers of RecognizerOptions, and the names
// those in optionsFrom(); nothing ties them together, so a change in either place needs one here.
const char* const kRecognizerDoc = R"doc(Finds known objects in point-cloud scenes.

Recognizer(objects, **options)

objects maps each object's name to its model views, given as one of:
  - a path (str, bytes or os.PathLike; any bytes a file name may hold) as
    the command line's --models takes it: a
    folder of PCD views, a list file naming one per line, a folder of object
    folders (one object each, named "name/folder"), or a single PCD file;
  - a list whose items are paths to PCD files or (points, viewpoint) pairs:
    points an (N, 3) float32 or float64 array in the object's frame, viewpoint
    the sensor position the view was seen from, (3,) or (N, 3) per point (the
    first kept point's stands for the view, as in a view file).
Points with a NaN or Inf coordinate are dropped, as the command line drops
them; a cloud without any finite point, or with a coordinate beyond +/-1e18,
raises ValueError. Arrays may have any strides and byte order and may be
read-only: they are read, copied, never written.

Options (keyword arguments; the command line's names with '-' as '_',
and its --robust defaults):
  model_ss   --model_ss   voxel the clouds are reduced to (length)
  scene_ss   --scene_ss   spacing of the scene points that get descriptors
  descr_rad  --descr_rad  descriptor radius
  rf_rad     --rf_rad     normal radius
  cg_size    --cg_size    distance within which two matches agree on a pose
  cg_thresh  --cg_thresh  descriptor matches a pose needs (at least 3)
  min_score  --min-score  objects scoring lower are not reported (0.7)
  min_views  --min-views  views whose own matches must find an object (1)
  r          -r           the lengths above are factors of the views' spacing
  seed       --seed       RANSAC's seed (42), 0 to 1000000: the same input,
                           the same result
  search_views --search-views  views that search for poses, the others check
                           them (16); 0: every view searches
  voted_poses --voted-poses  poses from point-pair voting over the object's
                           whole surface checked beside the views' own (8);
                           0: no voting
  level_ratio --level-ratio  objects whose own voxels lie within this factor
                           of each other share one, so each scene is prepared
                           once for them (1 to 4; 1, the default: each its own)
  workspace  --workspace  ((xmin, ymin, zmin), (xmax, ymax, zmax)): look for
                           objects only among the scene points inside this
                           box (faces included), in the scene's frame and
                           unit; None: the whole scene
Lengths default to None: derived from the views. An unknown option name or
a value out of range raises ValueError.

Construction reads and prepares every view (seconds for dozens of views).
Views set aside (no finite point, another unit) and objects split are said
with warnings.warn and listed in notes. An unreadable file raises OSError.
recognize() may be called from several threads at once.)doc";

// Shown as the method's help text. The attributes `times` and `scene_points` it describes are set
// by the lambda bound to "recognize" below.
const char* const kRecognizeDoc = R"doc(recognize(points, viewpoint=(0, 0, 0)) -> Recognition

Looks for every object in the scene `points`, an (N, 3) float32 or float64
array in the same unit as the views (or an organised (H, W, 3) one, as
depth_to_points gives), seen by a sensor at `viewpoint` ((3,)).
NaN and Inf points are dropped; a scene without a finite point raises
ValueError, as does a scene in another unit than the views.

Returns a Recognition: a list of FoundObject, best score first (empty when
nothing good enough was found), with the attributes `times` (seconds of the
library's own work: scene, hypotheses, merging, total) and `scene_points`
(the finite points searched: those inside the workspace, when given). A
workspace that holds none of the points is said with warnings.warn, and
nothing is found.
FoundObject.T_scene_model (a (4, 4) float64 array) maps a point of the
object's frame (the frame its views are given in) into the scene's:
p_scene = T @ [p_model, 1], in the clouds' unit; position and quaternion
are its translation and rotation, and to_dict() the object as the command
line's --json document holds it. Views are numbered through all objects in
the recognizer's order (the second object's first view follows the first
object's last), as the command line numbers them.
The interpreter lock is released while the library works.)doc";

}  // namespace

PYBIND11_MODULE(_viewmatch, m) {
  // The docstrings open with the signature as a Python caller reads it.
  py::options options;
  // Takes effect for functions defined after it and for as long as `options` lives, so it has to
  // stay above the first def.
  options.disable_function_signatures();
  m.doc() = "viewmatch: finds known 3D objects in point-cloud scenes (see help(viewmatch.Recognizer)).";
  // A macro that must expand to a string; it is not defined in this source, so the build has to
  // supply it.
  m.attr("__version__") = VIEWMATCH_VERSION;

  // pybind11 sets an exception's message as UTF-8, and a message naming a
  // file or an object whose name is not UTF-8 would fail to convert: the
  // errors this module and the library raise, their text as os.fsdecode
  // gives it. Others go on to pybind11's own translation.
  py::register_exception_translator([](std::exception_ptr thrown) {
    // Sets the Python error directly and returns, as a translator is expected to do, instead of
    // throwing as raise() does.
    const auto set = [](PyObject* type, const char* what) {
      const std::string message(what);
      PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
      if (!decoded) return;  // the decoding error stands instead
      PyErr_SetObject(type, decoded);
      // PyErr_SetObject took a reference of its own, so the one from decoding is given back here.
      Py_DECREF(decoded);
    };
    try {
      // The order of the handlers matters: py::value_error derives from py::builtin_exception, and
      // that from std::runtime_error. With the last handler placed first, a ValueError or
      // TypeError would reach Python as RuntimeError.
      std::rethrow_exception(thrown);
    } catch (const py::value_error& e) {
      set(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
      set(PyExc_ValueError, e.what());
    } catch (const py::builtin_exception&) {
      // Thrown again out of the translator, which makes pybind11 try the next one; its own turns
      // index, key and type errors into their Python classes.
      throw;
    } catch (const py::error_already_set&) {
      // Already carries a Python exception, for instance the OSError from raiseOSError(), which
      // must reach the caller with its type unchanged.
      throw;
    } catch (const std::runtime_error& e) {
      set(PyExc_RuntimeError, e.what());
    }
  });

  // The fields are read-only from Python, though the array behind T_scene_model can still be
  // written to. The pair given to py::pickle has to stay in step: stateOf() writes what
  // instanceFrom() reads.
  py::class_<PyInstance>(m, "Instance", "One model view's instance of a found object.")
      .def_readonly("view", &PyInstance::view,
                    "the view's number, counted through all objects' views in the recognizer's order (as the "
                    "command line and its JSON count them)")
      .def_property_readonly(
          "view_name", [](const PyInstance& i) { return text(i.view_name); },
          "the view's name (its file, or 'NAME view K'; bytes that are not UTF-8 as os.fsdecode gives them)")
      .def_readonly("T_scene_model", &PyInstance::T_scene_model, "(4, 4) float64: object frame to scene frame")
      .def_readonly("score", &PyInstance::score, "how well the scene explains the view where its sensor sees it, 0 to 1")
      .def_readonly("fitness", &PyInstance::fitness, "share of the view's points with a scene point near them")
      .def_readonly("rms", &PyInstance::rms, "root mean square of those distances (length)")
      .def_readonly("from_object", &PyInstance::from_object,
                    "True when other views found the object and this view's points checked its pose")
      .def(py::pickle([](const PyInstance& i) { return stateOf(i); }, &instanceFrom))
      .def("__repr__", [](const PyInstance& i) {
        std::ostringstream text;
        text << "<viewmatch.Instance view=" << i.view << " score=" << i.score << ">";
        return text.str();
      });

  py::class_<PyFoundObject>(m, "FoundObject",
                            "An object found in the scene. Its view numbers (views, found_by, reported_by, "
                            "best_view, and its instances' view) count through all objects' views in the "
                            "recognizer's order, as the command line and its JSON count them. Picklable.")
      .def_property_readonly(
          "name", [](const PyFoundObject& o) { return text(o.name); },
          "the object's name (bytes that are not UTF-8 as os.fsdecode gives them)")
      .def_readonly("T_scene_model", &PyFoundObject::T_scene_model,
                    "(4, 4) float64: maps the object's frame into the scene's, p_scene = T @ [p_model, 1]")
      .def_readonly("position", &PyFoundObject::position,
                    "(3,) float64: where the object frame's origin is in the scene, T_scene_model[:3, 3] (the "
                    "JSON's position)")
      .def_readonly("quaternion", &PyFoundObject::quaternion,
                    "(4,) float64: T_scene_model's rotation as a unit quaternion x, y, z, w with w >= 0 (the "
                    "JSON's quaternion)")
      .def_readonly("centre", &PyFoundObject::centre,
                    "(3,) float64: the centre of the object's surface in the scene (not its frame's origin)")
      .def_readonly("score", &PyFoundObject::score, "estimated probability that the pose is right, 0 to 1")
      .def_readonly("views", &PyFoundObject::views, "the views whose own matches found it (as found_by)")
      .def_readonly("found_by", &PyFoundObject::found_by, "the views whose own matches found it, ascending")
      .def_readonly("reported_by", &PyFoundObject::reported_by,
                    "the views that report it (their own finds and the pose checked), ascending")
      .def_readonly("votes", &PyFoundObject::votes,
                    "point-pair votes of its pose over the object's whole surface (0: voting did not find it)")
      .def_readonly("best_view", &PyFoundObject::best_view, "the view with the best instance")
      .def_readonly("instances", &PyFoundObject::instances, "list of Instance: each reporting view's")
      .def_readonly("checks", &PyFoundObject::checks,
                    "dict: what the score weighed (the object's surface at its pose as the scene's sensor sees it), "
                    "as the JSON document's \"checks\"")
      .def("to_dict", &objectEntry,
           "to_dict() -> dict\n\nThe object's entry of the command line's --json document, key for key: name, "
           "score, best_view, views, found_by (a count there), reported_by, votes, checks, T_scene_model (rows), position "
           "and quaternion, in plain Python types (json.dumps takes it). Its poses are rounded to float32, as the "
           "document stores them, so that it compares equal to the document's entry.")
      .def(py::pickle([](const PyFoundObject& o) { return stateOf(o); }, &foundObjectFrom))
      .def("__repr__", [](const PyFoundObject& o) {
        std::ostringstream line;
        // Python's repr puts the name in quotes and escapes surrogates, so the conversion to UTF-8
        // also works for a name whose bytes are not UTF-8.
        line << "<viewmatch.FoundObject name=" << py::repr(text(o.name)).cast<std::string>() << " score=" << o.score
             << " views=" << o.views.size() << ">";
        return line.str();
      });

  py::class_<viewmatch::Recognizer>(m, "Recognizer", kRecognizerDoc)
      .def(py::init([](const py::object& objects, const py::kwargs& options) {
             // Options are checked before any view is read, so a misspelt name fails at once and
             // not after the files are loaded.
             const viewmatch::RecognizerOptions chosen = optionsFrom(options);
             const std::vector<viewmatch::ObjectViews> given = objectsFrom(objects);
             // Declared outside the block so that it outlives the unlocked stretch. If a warning
             // below is raised as an error, it frees the prepared recognizer.
             std::unique_ptr<viewmatch::Recognizer> recognizer;
             {
               // Preparation runs on plain C++ data that objectsFrom() copied out, so other Python
               // threads can run meanwhile. The lock is taken back at the end of the block, also
               // when the constructor throws.
               py::gil_scoped_release unlocked;
               recognizer.reset(new viewmatch::Recognizer(given, chosen));
             }
             warnNotes(*recognizer);
             return recognizer;
           }),
           py::arg("objects"))
      .def_static(
          "load",
          [](const py::object& path, const py::kwargs& options) {
            const viewmatch::RecognizerOptions chosen = optionsFrom(options);
            // Kept outside the try block: py::value_error derives from std::runtime_error, so
            // inside it an empty file name would be caught below and come out as OSError.
            const std::string file = pathOf(path, "path");
            std::unique_ptr<viewmatch::Recognizer> recognizer;
            try {
              py::gil_scoped_release unlocked;
              recognizer.reset(new viewmatch::Recognizer(viewmatch::Recognizer::load(file, chosen)));
            } catch (const std::runtime_error& e) {
              raiseOSError(e.what());
            }
            return recognizer;
          },
          py::arg("path"),
          "load(path, **options) -> Recognizer\n\nObjects prepared earlier and written with save() (the command "
          "line's --save-prepared). The lengths (model_ss, scene_ss, descr_rad, rf_rad, cg_size) and cg_thresh "
          "were fixed when the objects were prepared: leave them out or give None (any other value raises "
          "ValueError); min_score, min_views, seed, search_views, voted_poses and workspace apply as given, r and "
          "level_ratio change nothing. A file that cannot be read, is damaged, holds no object or holds a value no preparation "
          "gives raises OSError naming the file and why; an empty file name raises ValueError.")
      .def(
          "save",
          [](const viewmatch::Recognizer& recognizer, const py::object& path) {
            // As in load, worked out before the try block, so that its ValueError is not turned
            // into an OSError.
            const std::string file = pathOf(path, "path");
            try {
              py::gil_scoped_release unlocked;
              recognizer.save(file);
            } catch (const std::runtime_error& e) {
              raiseOSError(e.what());
            }
          },
          py::arg("path"),
          "save(path)\n\nWrites the prepared objects to `path`, whole or not at all (OSError when it cannot; "
          "ValueError for an empty file name).")
      .def(
          "recognize",
          [](const viewmatch::Recognizer& recognizer, const py::object& points, const py::object& viewpoint) {
            // The points are copied here while the lock is held. The caller may change its array
            // during recognition without affecting the search.
            const SceneInput scene = sceneInput(points, viewpoint);
            viewmatch::Recognition found;
            {
              py::gil_scoped_release unlocked;
              // The points were moved near their centre: the workspace is in their own frame.
              found = recognizer.recognize(*scene.cloud, {}, scene.centre);
            }
            // Given after the search and before the result is built; where warnings are errors,
            // the call raises and the result is lost.
            for (const std::string& note : found.notes) warn(note);
            // The Recognition class is looked up in the Python package at call time, which must
            // therefore define it and accept a list of found objects. resultsOf() adds the scene's
            // centre back to the poses.
            const py::object result = py::module_::import("viewmatch").attr("Recognition")(resultsOf(found, scene.centre));
            py::dict times;
            times["scene"] = found.times.scene;
            times["hypotheses"] = found.times.hypotheses;
            times["merging"] = found.times.merging;
            times["total"] = found.times.total;
            // Set as attributes after construction, so the Python class has to allow new
            // attributes on its instances.
            result.attr("times") = times;
            result.attr("scene_points") = found.scene_points;
            return result;
          },
          py::arg("points"), py::arg("viewpoint") = py::make_tuple(0.0, 0.0, 0.0), kRecognizeDoc)
      .def_property_readonly(
          "names",
          [](const viewmatch::Recognizer& recognizer) {
            // Built by hand through text(), because pybind11's own conversion of a string list
            // would fail on names that are not UTF-8.
            py::list names;
            for (const std::string& name : recognizer.objectNames()) names.append(text(name));
            return names;
          },
          "the objects' names, in their order (bytes that are not UTF-8 as os.fsdecode gives them)")
      .def_property_readonly("view_count", &viewmatch::Recognizer::viewCount, "model views over all objects")
      .def_property_readonly(
          "notes",
          [](const viewmatch::Recognizer& recognizer) {
            // The same wording as the warnings from warnNotes(), so a caller can match the two or
            // read the notes when warnings were silenced.
            py::list lines;
            for (const viewmatch::PreparationNote& note : recognizer.notes())
              lines.append(text((note.view.empty() ? note.object : note.view) + ": " + note.text));
            return lines;
          },
          "why views were set aside or objects split, one line each");

  // The lambda turns the path into bytes first, so readPcd() deals with a plain std::string and an
  // empty name raises ValueError, not OSError.
  m.def("read_pcd", [](const py::object& path) { return readPcd(pathOf(path, "path")); }, py::arg("path"),
        R"doc(read_pcd(path) -> (points, viewpoint)

Reads a PCD file with the command line's checks: points, an (N, 3) float32
array (ascii, binary and binary_compressed files; x, y, z stored as float32
or float64), and viewpoint, (3,) float64: the first point's vp_x, vp_y, vp_z
for a model view file that has them, else the header's VIEWPOINT. Points with
a NaN or Inf coordinate are dropped (an organized cloud keeps them as NaN
rows). A file that cannot be read or is malformed raises OSError saying why.)doc");

  // The arguments are bound by position to depthToPoints(), so the names must stay in the order
  // image, fx, fy, cx, cy, depth_scale; swapping two would compile, as all but the first are
  // doubles.
  m.def("depth_to_points", &depthToPoints, py::arg("image"), py::arg("fx"), py::arg("fy"), py::arg("cx"),
        py::arg("cy"), py::arg("depth_scale") = viewmatch::kDefaultDepthScale,
        R"doc(depth_to_points(image, fx, fy, cx, cy, depth_scale=0.001) -> points

A depth camera's image back-projected into the camera's frame: points, an
(H, W, 3) float32 array (organised: points[v, u] is pixel (u, v)), with
z = value * depth_scale, x = (u - cx) z / fx, y = (v - cy) z / fy, and NaN
where the pixel holds no measurement (0; for floats also NaN, Inf and below
0). recognize() takes it as it is, with the camera at viewpoint (0, 0, 0).
image is a path (str, bytes or os.PathLike) to a 16-bit (or 8-bit) greyscale
PNG or a 32-bit float TIFF, or a 2-D uint16 or float32 array (any strides and
byte order). A file that cannot be read or is no such image raises OSError
saying why; another array, intrinsics that cannot be a camera's (not finite,
fx or fy not above 0, the principal point a whole image outside it) or a
scale not above 0 raise ValueError.)doc");
}
