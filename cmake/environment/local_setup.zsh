# local_setup.sh for the prefix this file is in, wherever the tree has moved.
AMENT_CURRENT_PREFIX="$(builtin cd -q "$(dirname "${(%):-%x}")/../.." > /dev/null && pwd)"
emulate sh -c '. "$AMENT_CURRENT_PREFIX/share/brenquil_interfaces/local_setup.sh"'
unset AMENT_CURRENT_PREFIX
