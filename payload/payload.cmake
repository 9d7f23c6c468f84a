# odonix_payload(<name> ...): the build step that collects what the Launcher
# carries into ${CMAKE_CURRENT_BINARY_DIR}/<name>/stage and generates its
# manifest. It sets <name>_MANIFEST (C++ source) and either <name>_DATA (C++
# source linking the bytes in as data) or, for Windows, <name>_RC (resource
# script).
#
#   odonix_payload(<name> SERVER <file or empty> SERVER_NAME <name> STATIC <folder>
#                  [RUNTIME <folder>] CONFIG_HPP <file> DEPENDS <targets or files...>)
set(ODONIX_PAYLOAD_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build-payload.cmake)

set(ODONIX_PUBLISHER_KEY "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "Ed25519 public key (64 hexadecimal digits) that verifies update packages; release builds set it")
option(ODONIX_GOOGLE_OAUTH "The build carries a Google OAuth client" OFF)

function(odonix_payload name)
  cmake_parse_arguments(P "" "SERVER;SERVER_NAME;STATIC;RUNTIME;CONFIG_HPP" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(manifest ${dir}/payload_manifest.cpp)
  if(WIN32)
    set(out ${dir}/payload.rc)
    set(out_arg -DRC_OUT=${out})
    set(${name}_RC ${out} PARENT_SCOPE)
  else()
    set(out ${dir}/payload_data.cpp)
    set(out_arg -DDATA_OUT=${out})
    set(${name}_DATA ${out} PARENT_SCOPE)
  endif()
  file(GLOB_RECURSE static_files CONFIGURE_DEPENDS ${P_STATIC}/*)
  set(runtime_files "")
  if(P_RUNTIME)
    file(GLOB_RECURSE runtime_files CONFIGURE_DEPENDS ${P_RUNTIME}/*)
  endif()
  add_custom_command(
    OUTPUT ${manifest} ${out}
    COMMAND ${CMAKE_COMMAND}
      -DSTAGE=${dir}/stage "-DSERVER=${P_SERVER}" -DSERVER_NAME=${P_SERVER_NAME} -DSTATIC=${P_STATIC}
      "-DRUNTIME=${P_RUNTIME}"
      -DCONFIG_HPP=${P_CONFIG_HPP} -DPUBLISHER_KEY=${ODONIX_PUBLISHER_KEY} -DGOOGLE_OAUTH=${ODONIX_GOOGLE_OAUTH}
      -DMANIFEST_OUT=${manifest} ${out_arg}
      -P ${ODONIX_PAYLOAD_SCRIPT}
    DEPENDS ${ODONIX_PAYLOAD_SCRIPT} ${P_CONFIG_HPP} ${static_files} ${runtime_files} ${P_DEPENDS}
    COMMENT "Collecting the Launcher's payload and writing its manifest"
    VERBATIM)
  set(${name}_MANIFEST ${manifest} PARENT_SCOPE)
endfunction()
