// A loadable module that is no server: activation must refuse it, not crash on it.
extern "C" __attribute__((visibility("default"))) int TestServerNoEntryPointsMarker() {
  return 1;
}
