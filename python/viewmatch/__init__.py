"""viewmatch: finds known 3D objects in point-cloud scenes.

    import viewmatch
    points, viewpoint = viewmatch.read_pcd("scene.pcd")
    recognizer = viewmatch.Recognizer({"bunny": "models/"})
    for found in recognizer.recognize(points, viewpoint):
        print(found.name, found.score, found.T_scene_model)

T_scene_model maps a point of the object's frame (the frame its views are
given in) into the scene's, in the clouds' unit: p_scene = T @ [p_model, 1].
found.to_dict() is the object as the command line's --json document holds it;
view numbers count through all objects' views, as the command line's do.
"""


class Recognition(list):
    """The objects one recognize() call found, best score first (a list of
    FoundObject). `times` holds the seconds the library spent: scene,
    hypotheses, merging and total; `scene_points` the scene's finite points
    searched (those inside the workspace, when given)."""

    times: dict
    scene_points: int


from ._viewmatch import FoundObject, Instance, Recognizer, __version__, depth_to_points, read_pcd  # noqa: E402

__all__ = ["Recognizer", "Recognition", "FoundObject", "Instance", "depth_to_points", "read_pcd"]
