// Opens each file named on the command line with ImageJ's own decoder
// (IJ.openImage, headless) and prints one JSON object per file: size, stack
// layout, bit depth, calibration and an MD5 of the pixels. The pixels are
// hashed in a fixed byte form so that the driver can hash its expected arrays
// the same way (the whole stack, and each slice on its own): stack slices in
// ImageJ's order; 8-bit one byte, 16-bit two
// bytes little-endian, 32-bit float the raw IEEE bits little-endian, RGB the
// three bytes red, green, blue.
import ij.IJ;
import ij.ImagePlus;
import ij.ImageStack;
import ij.measure.Calibration;

import java.security.MessageDigest;

public class IJProbe {
    private static String quote(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20 || c > 0x7e) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    private static String hex(byte[] d) {
        StringBuilder b = new StringBuilder();
        for (byte x : d) b.append(String.format("%02x", x & 0xff));
        return b.toString();
    }

    private static byte[] sliceBytes(Object p) {
        if (p instanceof byte[]) {
            return (byte[]) p;
        } else if (p instanceof short[]) {
            short[] s = (short[]) p;
            byte[] b = new byte[2 * s.length];
            for (int k = 0; k < s.length; ++k) {
                b[2 * k] = (byte) s[k];
                b[2 * k + 1] = (byte) (s[k] >> 8);
            }
            return b;
        } else if (p instanceof float[]) {
            float[] f = (float[]) p;
            byte[] b = new byte[4 * f.length];
            for (int k = 0; k < f.length; ++k) {
                int v = Float.floatToRawIntBits(f[k]);
                for (int j = 0; j < 4; ++j) b[4 * k + j] = (byte) (v >> (8 * j));
            }
            return b;
        } else if (p instanceof int[]) {
            int[] c = (int[]) p;
            byte[] b = new byte[3 * c.length];
            for (int k = 0; k < c.length; ++k) {
                b[3 * k] = (byte) (c[k] >> 16);
                b[3 * k + 1] = (byte) (c[k] >> 8);
                b[3 * k + 2] = (byte) c[k];
            }
            return b;
        } else {
            throw new IllegalStateException("unexpected pixel array");
        }
    }

    // "md5":"<whole stack>","slice_md5":["<slice 1>",...]
    private static String digests(ImageStack stack) throws Exception {
        MessageDigest all = MessageDigest.getInstance("MD5");
        StringBuilder slices = new StringBuilder();
        for (int i = 1; i <= stack.getSize(); ++i) {
            byte[] b = sliceBytes(stack.getPixels(i));
            all.update(b);
            if (i > 1) slices.append(',');
            slices.append(quote(hex(MessageDigest.getInstance("MD5").digest(b))));
        }
        return "\"md5\":" + quote(hex(all.digest())) + ",\"slice_md5\":[" + slices + "]";
    }

    public static void main(String[] args) {
        for (String path : args) {
            StringBuilder o = new StringBuilder("{\"file\":").append(quote(path));
            try {
                ImagePlus imp = IJ.openImage(path);
                if (imp == null) {
                    o.append(",\"ok\":false,\"error\":\"IJ.openImage returned null\"}");
                } else {
                    Calibration cal = imp.getCalibration();
                    o.append(",\"ok\":true");
                    o.append(",\"width\":").append(imp.getWidth());
                    o.append(",\"height\":").append(imp.getHeight());
                    o.append(",\"channels\":").append(imp.getNChannels());
                    o.append(",\"slices\":").append(imp.getNSlices());
                    o.append(",\"frames\":").append(imp.getNFrames());
                    o.append(",\"stack\":").append(imp.getStackSize());
                    o.append(",\"bitdepth\":").append(imp.getBitDepth());
                    o.append(",\"pixel_width\":").append(cal.pixelWidth);
                    o.append(",\"pixel_height\":").append(cal.pixelHeight);
                    o.append(",\"unit\":").append(quote(cal.getUnit()));
                    o.append(',').append(digests(imp.getStack()));
                    o.append('}');
                    imp.close();
                }
            } catch (Throwable t) {
                o.append(",\"ok\":false,\"error\":").append(quote(t.toString())).append('}');
            }
            System.out.println(o);
            System.out.flush();
        }
        System.exit(0);
    }
}
