cmake_minimum_required(VERSION 3.25)
# Pictures are read and written by their own libraries: the program must not
# need OpenCV's codecs, whose forty megabytes would be resident from start-up,
# nor name any module of theirs to load from elsewhere.
execute_process(COMMAND readelf -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
if(dynamic MATCHES "libopencv_imgcodecs")
  message(FATAL_ERROR "${PROGRAM} needs OpenCV's codecs at start-up")
endif()
file(STRINGS "${PROGRAM}" named REGEX "image_codecs|libopencv_imgcodecs")
if(named)
  message(FATAL_ERROR "${PROGRAM} names a picture codecs module to load: ${named}")
endif()
