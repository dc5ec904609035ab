import sys, viewmatch  # usage: find_objects.py SCENE.pcd MODEL_VIEWS_FOLDER
points, viewpoint = viewmatch.read_pcd(sys.argv[1])
recognizer = viewmatch.Recognizer({"bunny": sys.argv[2]})
for found in recognizer.recognize(points, viewpoint):
    print(found.name, f"score={found.score:.3f}", "T_scene_model=", found.T_scene_model.round(4).tolist())
