# The package's prefix on AMENT_PREFIX_PATH, where ROS 2 tools look for the ament index.
# Sourced by local_setup.sh, which sets AMENT_CURRENT_PREFIX.
case ":${AMENT_PREFIX_PATH:-}:" in
  *":$AMENT_CURRENT_PREFIX:"*) ;;
  *) AMENT_PREFIX_PATH="$AMENT_CURRENT_PREFIX${AMENT_PREFIX_PATH:+:$AMENT_PREFIX_PATH}"
     export AMENT_PREFIX_PATH ;;
esac
