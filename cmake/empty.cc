// Placeholder so that a component without sources still builds.
