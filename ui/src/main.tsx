import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { routeFromHash } from "./lib/route";

function start() {
  // Read once: a window keeps its view until the page loads again.
  const route = routeFromHash(window.location.hash);
  createRoot(document.getElementById("root")!).render(
<App route={route} />
  );
}

// Outside the native shell, the development server answers the commands with
// sample data so the page can be worked on in any browser.
if (import.meta.env.DEV && !window.webkit?.messageHandlers?.ipc) {
  import("./standin/install").then((m) => {
    m.installStandIn();
    start();
  });
} else {
  start();
}
