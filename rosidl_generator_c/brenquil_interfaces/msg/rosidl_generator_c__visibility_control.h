/* Export control for libbrenquil_interfaces__rosidl_generator_c. */
#ifndef BRENQUIL_INTERFACES__MSG__ROSIDL_GENERATOR_C__VISIBILITY_CONTROL_H_
#define BRENQUIL_INTERFACES__MSG__ROSIDL_GENERATOR_C__VISIBILITY_CONTROL_H_

#ifdef __cplusplus
/* Chooses, by platform and compiler, the attribute that the PUBLIC macro puts on the lifecycle
   functions declared in slave_control__functions.h. The linkage block encloses only macros, so it
   changes no declaration. */
extern "C"
{
#endif

#if defined _WIN32 || defined __CYGWIN__
  #ifdef __GNUC__
    #define ROSIDL_GENERATOR_C_EXPORT_brenquil_interfaces __attribute__((dllexport))
    #define ROSIDL_GENERATOR_C_IMPORT_brenquil_interfaces __attribute__((dllimport))
  #else
    #define ROSIDL_GENERATOR_C_EXPORT_brenquil_interfaces __declspec(dllexport)
    #define ROSIDL_GENERATOR_C_IMPORT_brenquil_interfaces __declspec(dllimport)
  #endif
  #ifdef ROSIDL_GENERATOR_C_BUILDING_DLL_brenquil_interfaces
    /* The library's own build must define the BUILDING_DLL macro: its definitions then carry
       dllexport, while code that includes the header without it gets dllimport from the branch
       below. */
    #define ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces \
      ROSIDL_GENERATOR_C_EXPORT_brenquil_interfaces
  #else
    #define ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces \
      ROSIDL_GENERATOR_C_IMPORT_brenquil_interfaces
  #endif
#else
  /* The library is built with hidden visibility by default; only what carries this is exported. */
  #define ROSIDL_GENERATOR_C_EXPORT_brenquil_interfaces __attribute__((visibility("default")))
  #define ROSIDL_GENERATOR_C_IMPORT_brenquil_interfaces
  #if __GNUC__ >= 4
    /* Same value for building and using the library, so the BUILDING_DLL macro has no effect here. */
    #define ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces __attribute__((visibility("default")))
  #else
    #define ROSIDL_GENERATOR_C_PUBLIC_brenquil_interfaces
  #endif
#endif

#ifdef __cplusplus
}
#endif

#endif /* BRENQUIL_INTERFACES__MSG__ROSIDL_GENERATOR_C__VISIBILITY_CONTROL_H_ */
