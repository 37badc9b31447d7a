// A shared library with no code of its own to run at load, linked as the interface libraries are:
// whatever its .init_array holds, the toolchain put there (the C start files' frame_dummy).
extern "C" int brenquil_abi_toolchain_reference(void)
{
  return 0;
}
