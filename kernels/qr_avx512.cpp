// The QR's panel for the avx512 path.
#define SVDKIT_QR_PATH avx512
#include "qr_panel.inc"
