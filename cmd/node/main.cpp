// The node executable: the node's lifecycle with no component beyond the configuration.
#include <node/main.h>

int main(int argc, char** argv) { return node::Main(argc, argv, {}); }
