// The QR's panel for the avx2 path.
#define SVDKIT_QR_PATH avx2
#include "qr_panel.inc"
