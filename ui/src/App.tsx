import type { Route } from "./lib/route";
import { DocumentViewer } from "./views/DocumentViewer";
import { MainView } from "./views/MainView";
import { SearchDropdown } from "./views/SearchDropdown";

export function App({ route }: { route: Route }) {
  switch (route.view) {
    case "document":
      return <DocumentViewer id={route.id} />;
    case "tray":
      return <SearchDropdown />;
    default:
      return <MainView />;
  }
}
