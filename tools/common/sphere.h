#pragma once

#include <vector>

#include <Eigen/Core>

// `n` unit vectors spread evenly over the sphere (the Fibonacci lattice): point k
// has height 1 - (2k + 1)/n and turns by the golden angle from point k - 1.
std::vector<Eigen::Vector3d> fibonacciSphere(int n);
