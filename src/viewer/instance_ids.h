#pragma once
// The window ids of the instances found.

#include <cstddef>
#include <string>
#include <vector>

struct InstanceIds {
  std::string cloud;  // the red moved copy of the model view
  std::string axes;   // its axes marker
};

// The ids of every instance, indexed [view position][instance position], for
// views holding the given numbers of instances.
//
// An instance is normally shown under its display number n = 10 * (v + 1) + i:
// cloud "instance<n>", axes "<n>". Beyond ten instances in one view that number
// is also the number of an instance of a later view; the viewer would refuse the
// second cloud and that instance would silently vanish from the window. So the
// first instance that comes (views in order, instances in order) keeps the
// number, and any later one with the same number is shown under ids built from
// its positions instead: cloud "instance<v>_<i>", axes "<v>_<i>" (v and i from
// 0). These cannot meet a display number, which has no underscore.
std::vector<std::vector<InstanceIds>> instanceIds(const std::vector<std::size_t>& instances_per_view);
