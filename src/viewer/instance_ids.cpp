/*
 * Builds the ids in one pass over views, then instances, with one set of taken numbers shared by
 * all views.
 */
#include "viewer/instance_ids.h"

#include <set>

std::vector<std::vector<InstanceIds>> instanceIds(const std::vector<std::size_t>& instances_per_view) {
  std::vector<std::vector<InstanceIds>> ids(instances_per_view.size());
  std::set<std::size_t> numbers_taken;
  for (std::size_t v = 0; v < instances_per_view.size(); ++v) {
    for (std::size_t i = 0; i < instances_per_view[v]; ++i) {
      const std::size_t n = 10 * (v + 1) + i;
      // Insertion fails on a repeat: view 0's instance 10 takes 20, so view 1's instance 0 becomes
      // "1_0".
      if (numbers_taken.insert(n).second) {
        ids[v].push_back({"instance" + std::to_string(n), std::to_string(n)});
      } else {
        const std::string positions = std::to_string(v) + "_" + std::to_string(i);
        ids[v].push_back({"instance" + positions, positions});
      }
    }
  }
  return ids;
}
