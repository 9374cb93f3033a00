// Placeholder so that a library whose folder holds no sources yet still builds.
