# Fails unless the shared library exports exactly the JNI hooks and Java_* entries.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.+)$")
    set(name "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "A")
      continue()  # version nodes
    endif()
    if(NOT name MATCHES "^(Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_[A-Za-z0-9]+|JNI_OnLoad|JNI_OnUnload)$")
      message(FATAL_ERROR "unexpected exported symbol: ${name}")
    endif()
    list(APPEND found "${name}")
  endif()
endforeach()
foreach(required JNI_OnLoad JNI_OnUnload
                 Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getAbiVersion
                 Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getCapabilityFlags
                 Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_shutdownTracingLogs
                 Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_openPutStream
                 Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_commitPendingUpload)
  if(NOT required IN_LIST found)
    message(FATAL_ERROR "missing exported symbol: ${required}")
  endif()
endforeach()
list(LENGTH found count)
message(STATUS "${count} exported symbols, all JNI hooks or entries")
