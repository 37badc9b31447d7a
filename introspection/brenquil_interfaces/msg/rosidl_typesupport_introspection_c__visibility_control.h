/* Export control for libbrenquil_interfaces__rosidl_typesupport_introspection_c. */
#ifndef BRENQUIL_INTERFACES__MSG__ROSIDL_TYPESUPPORT_INTROSPECTION_C__VISIBILITY_CONTROL_H_
#define BRENQUIL_INTERFACES__MSG__ROSIDL_TYPESUPPORT_INTROSPECTION_C__VISIBILITY_CONTROL_H_

#ifdef __cplusplus
/* Only preprocessor directives sit inside this block, so the linkage reaches no declaration; code
   that uses the macros has to state C linkage itself. */
extern "C"
{
#endif

#if defined _WIN32 || defined __CYGWIN__
  #ifdef __GNUC__
    /* GNU-compatible compilers on Windows and Cygwin get the attribute spelling, other compilers
       there the __declspec one. */
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_EXPORT_brenquil_interfaces __attribute__((dllexport))
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_IMPORT_brenquil_interfaces __attribute__((dllimport))
  #else
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_EXPORT_brenquil_interfaces __declspec(dllexport)
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_IMPORT_brenquil_interfaces __declspec(dllimport)
  #endif
  #ifdef ROSIDL_TYPESUPPORT_INTROSPECTION_C_BUILDING_DLL_brenquil_interfaces
    /* Must be selected when compiling the library's own sources: the getters defined there carry
       PUBLIC, and a function marked dllimport cannot be defined. */
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces \
      ROSIDL_TYPESUPPORT_INTROSPECTION_C_EXPORT_brenquil_interfaces
  #else
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces \
      ROSIDL_TYPESUPPORT_INTROSPECTION_C_IMPORT_brenquil_interfaces
  #endif
#else
  /* The library is built with hidden visibility by default; only what carries this is exported. */
  #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_EXPORT_brenquil_interfaces \
    __attribute__((visibility("default")))
  #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_IMPORT_brenquil_interfaces
  #if __GNUC__ >= 4
    /* Outside Windows the BUILDING_DLL macro is not consulted, so the library and its users see
       the same PUBLIC; without this attribute a hidden-visibility build would not export the
       getters. */
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces \
      __attribute__((visibility("default")))
  #else
    #define ROSIDL_TYPESUPPORT_INTROSPECTION_C_PUBLIC_brenquil_interfaces
  #endif
#endif

#ifdef __cplusplus
}
#endif

#endif /* BRENQUIL_INTERFACES__MSG__ROSIDL_TYPESUPPORT_INTROSPECTION_C__VISIBILITY_CONTROL_H_ */
