# The package's programs on PATH. Sourced by local_setup.sh, which sets AMENT_CURRENT_PREFIX.
if [ -d "$AMENT_CURRENT_PREFIX/bin" ]; then
  case ":${PATH:-}:" in
    *":$AMENT_CURRENT_PREFIX/bin:"*) ;;
    *) PATH="$AMENT_CURRENT_PREFIX/bin${PATH:+:$PATH}"; export PATH ;;
  esac
fi
