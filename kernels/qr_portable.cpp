// The QR's panel for the portable path.
#define SVDKIT_QR_PATH portable
#include "qr_panel.inc"
