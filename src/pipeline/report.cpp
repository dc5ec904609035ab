#include "pipeline/report.h"

#include <cstdio>
#include <iostream>

#include "config/settings.h"

void printInstanceReport(std::size_t view) {
  const chave& record = model_view.at(view);
  std::cout << "Model instances found: " << record.poses.size() << std::endl;
  for (std::size_t i = 0; i < record.poses.size(); ++i) {
    std::cout << "\n    Instance " << i + 1 << ":" << std::endl;
    std::cout << "        Correspondences belonging to this instance: " << record.instance_correspondences[i].size()
              << std::endl;

    const Eigen::Matrix3f rotation = record.poses[i].block<3, 3>(0, 0);
    const Eigen::Vector3f translation = record.poses[i].block<3, 1>(0, 3);

    std::putchar('\n');
    std::printf("            | %6.3f %6.3f %6.3f | \n", rotation(0, 0), rotation(0, 1), rotation(0, 2));
    std::printf("        R = | %6.3f %6.3f %6.3f | \n", rotation(1, 0), rotation(1, 1), rotation(1, 2));
    std::printf("            | %6.3f %6.3f %6.3f | \n", rotation(2, 0), rotation(2, 1), rotation(2, 2));
    std::putchar('\n');
    std::printf("        t = < %0.3f, %0.3f, %0.3f >\n", translation(0), translation(1), translation(2));
  }
}
