#include "node/node.h"

namespace node {

void Node::StartHub() {}

}  // namespace node
