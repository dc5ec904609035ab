/*
 * Rebuilds views and their instances from console text, one line at a time. Each recognised line
 * applies to the most recent view or instance, so the order of lines carries the structure, and
 * text before the first view is ignored.
 */
#include "testkit/report_parser.h"

#include <cstdio>
#include <sstream>

std::vector<ReportedView> parseReport(const std::string& console) {
  std::vector<ReportedView> views;
  std::istringstream lines(console);
  std::string line;
  int row = 0;
  while (std::getline(lines, line)) {
    unsigned long number = 0;
    float a = 0, b = 0, c = 0;
    if (std::sscanf(line.c_str(), "Analysing for model view %lu", &number) == 1) {
      views.emplace_back();
      views.back().index = number;
    } else if (views.empty()) {
      continue;
    } else if (std::sscanf(line.c_str(), "Model instances found: %lu", &number) == 1) {
      views.back().has_report = true;
    } else if (std::sscanf(line.c_str(), "        Correspondences belonging to this instance: %lu", &number) == 1) {
      views.back().instances.emplace_back();
      views.back().instances.back().correspondences = number;
      row = 0;
    } else if (!views.back().instances.empty() && row < 3 &&
               (std::sscanf(line.c_str(), "            | %f %f %f |", &a, &b, &c) == 3 ||
                std::sscanf(line.c_str(), "        R = | %f %f %f |", &a, &b, &c) == 3)) {
      views.back().instances.back().pose.block<1, 3>(row++, 0) << a, b, c;
    } else if (!views.back().instances.empty() &&
               std::sscanf(line.c_str(), "        t = < %f, %f, %f >", &a, &b, &c) == 3) {
      views.back().instances.back().pose.block<3, 1>(0, 3) << a, b, c;
    }
  }
  return views;
}
