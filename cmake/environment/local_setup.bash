# local_setup.sh for the prefix this file is in, wherever the tree has moved.
AMENT_CURRENT_PREFIX="$(builtin cd "$(dirname "${BASH_SOURCE[0]}")/../.." > /dev/null && pwd)"
. "$AMENT_CURRENT_PREFIX/share/brenquil_interfaces/local_setup.sh"
unset AMENT_CURRENT_PREFIX
