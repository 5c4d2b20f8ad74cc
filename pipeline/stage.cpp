// Stage initialisation, the shared empty window and the top stage's trap.
#include "pipeline/stage.h"

#include <cstdlib>  // std::abort

const uint8_t emptyWindow[1] = {0};

void initStage(Stage* stage) {
  for (uint16_t i = 0; i < 4; ++i) {
    Port& port = stage->ports[i];
    port.cursor = port.begin = port.end = nullptr;
    port.ended = 0;
    // Comes to 0, 32, 64 and 96; owner() subtracts it to reach the stage.
    port.ownerOffset = uint16_t(reinterpret_cast<uint8_t*>(&port) - reinterpret_cast<uint8_t*>(stage));
    // Ids 1 and 2 must equal NeedInput and OutputFull, because waitOn yields the id as status.
    port.id = uint16_t(i + 1);
  }
  stage->context.status = 0;
  stage->context.inputEnded = 0;
}

void trapLendingTop() { std::abort(); }
