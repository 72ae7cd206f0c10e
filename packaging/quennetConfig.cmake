# find_package(quennet) gives the imported target quennet::quennet: libquennet and its
# header Quennet.h.
include("${CMAKE_CURRENT_LIST_DIR}/quennetTargets.cmake")
