# Installs tarnel_edge, its unit and its settings file (component tarnel-edge).
