/*
 * Copies a mesh into VTK structures once, builds a search structure over its triangles, then
 * answers ray queries as line segment intersections. Since the copy is owned here, the source mesh
 * need not outlive the caster.
 */
#include "common/ray_caster.h"

#include <vtkCellArray.h>
#include <vtkGenericCell.h>
#include <vtkNew.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkStaticCellLocator.h>

struct RayCaster::Impl {
  vtkNew<vtkPolyData> data;
  vtkNew<vtkStaticCellLocator> locator;
  // Scratch space that the locator overwrites during a query, so even the const cast changes
  // shared state.
  vtkNew<vtkGenericCell> cell;
};

RayCaster::RayCaster(const Mesh& mesh) : impl_(new Impl) {
  vtkNew<vtkPoints> points;
  points->SetDataTypeToDouble();
  points->SetNumberOfPoints(static_cast<vtkIdType>(mesh.vertices.size()));
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const Eigen::Vector3d v = mesh.vertices[i].cast<double>();
    points->SetPoint(static_cast<vtkIdType>(i), v.x(), v.y(), v.z());
  }
  vtkNew<vtkCellArray> cells;
  cells->AllocateExact(static_cast<vtkIdType>(mesh.triangles.size()), 3 * static_cast<vtkIdType>(mesh.triangles.size()));
  for (const auto& t : mesh.triangles) {
    const vtkIdType ids[3] = {t[0], t[1], t[2]};
    // Inserting in mesh order makes each cell id equal the triangle's index, which cast returns.
    cells->InsertNextCell(3, ids);
  }
  impl_->data->SetPoints(points);
  impl_->data->SetPolys(cells);
  impl_->locator->SetDataSet(impl_->data);
  impl_->locator->BuildLocator();
}

RayCaster::~RayCaster() = default;

bool RayCaster::cast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double max_range,
                     RayHit& hit) const {
  const Eigen::Vector3d end = origin + max_range * direction;
  double t = 0;
  double x[3];
  double pcoords[3];
  int sub_id = 0;
  vtkIdType cell_id = -1;
  if (!impl_->locator->IntersectWithLine(origin.data(), end.data(), 0.0, t, x, pcoords, sub_id, cell_id, impl_->cell)) {
    return false;
  }
  if (cell_id < 0) return false;
  // t is the fraction of the segment covered, so t = 0.25 with max_range 10 gives 2.5; this is a
  // distance only for a unit direction. On a miss, hit is left unchanged.
  hit.range = t * max_range;
  hit.point = Eigen::Vector3d(x[0], x[1], x[2]);
  hit.triangle = static_cast<std::size_t>(cell_id);
  return true;
}
