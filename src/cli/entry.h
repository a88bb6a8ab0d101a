// The process entry: logging, the recipe-side switch and command dispatch.
#pragma once

namespace yot {

int main_entry(int argc, char** argv);

}  // namespace yot
