#pragma once

#include <QPixmap>

// The 94 x 32 product logo both drag-and-drop windows draw in their corner.
QPixmap renderDragDropLogo();
