#pragma once
// Clouds in different units, or another object's view among an object's:
// what no radius can serve, told from the clouds' spacings and sizes.

#include <string>
#include <vector>

#include <viewmatch/types.h>

namespace viewmatch {

// Half the largest coordinate of a cloud's finite points, in cells of
// `leaf`: voxel cells are counted in integers, and a leaf too small for the
// clouds' extent would count beyond them.
double cellsFromOrigin(const Cloud& cloud, double leaf);

// Three significant digits, as the refusals quote numbers.
std::string shortNumber(double v);

// What the clouds' spacings and sizes say about their units. Views whose
// spacing or size is more than kForeignFactor away from the other views'
// medians are foreign (a view in millimetres among views in metres, or
// another object's); a scene whose spacing is that far from the views' is in
// another unit, and so are views with no majority of one unit.
constexpr double kForeignFactor = 20;
struct UnitCheck {
  double scene_spacing = 0, view_spacing = 0, view_size = 0;  // the scene's; medians of the views'
  std::vector<std::size_t> foreign;  // views to set aside, ascending
  std::vector<std::string> foreign_why;  // for each, in one line
  std::string refusal;  // when set, no answer can come from these clouds: why, with the numbers
};
// `scene` may be null: the views alone are checked.
UnitCheck checkUnits(const Cloud::ConstPtr& scene, const std::vector<ModelView>& views);

// The refusal of a scene whose spacing is kForeignFactor or more from the
// views', or empty.
std::string sceneUnitRefusal(double scene_spacing, double view_spacing);

}  // namespace viewmatch
