window.__external = true;
