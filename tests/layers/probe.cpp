// Compiled against one library only, including one header named by the build (see
// CMakeLists.txt): whether the header is found is the question.
#include LAYER_PROBE_HEADER
