cmake_minimum_required(VERSION 3.25)
# The picture codecs are loaded when a picture is first read, from their
# module in the bundle's Frameworks: the program itself must not need them,
# or their forty megabytes are resident from start-up.
execute_process(COMMAND readelf -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
if(dynamic MATCHES "libopencv_imgcodecs")
  message(FATAL_ERROR "${PROGRAM} needs OpenCV's codecs at start-up")
endif()
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "the picture codecs' module is missing from the bundle: ${MODULE}")
endif()
